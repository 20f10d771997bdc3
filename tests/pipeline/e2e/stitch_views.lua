-- Stitches the three views written by e2e_fixture through the plug-in, as
-- an engine script would, and saves the mosaic.
--   stitch --script stitch_views.lua DIR OUT.png [crop]
local dir, out, crop = arg[1], arg[2], arg[3] == "crop"
assert(dir and out, "usage: stitch_views.lua DIR OUT.png [crop]")

local messages = {}
function CallBack(text) messages[#messages + 1] = text end

local mosaic = ImageStitching(dir .. "/left.png", dir .. "/middle.png", dir .. "/right.png", crop)
local last = messages[#messages]
assert(last == "ImageStitching:OK", "status: " .. tostring(last))
assert(mosaic, "no bitmap returned")
assert(mosaic:ColorMode() == 3, "colour mode " .. mosaic:ColorMode())
assert(mosaic:Stride() == 3 * mosaic:Width(), "stride")
-- The smallest resolution of the sources.
assert(mosaic:Resolution() == 240, "resolution " .. mosaic:Resolution())

-- Progress rises and ends at 100.
local previous = 0
for _, m in ipairs(messages) do
  local p = m:match("^ImageStitching:%%(%d+)$")
  if p then
    p = tonumber(p)
    assert(p > previous, "progress " .. p .. " after " .. previous)
    previous = p
  end
end
assert(previous == 100, "last progress " .. previous)
assert(mosaic:SavePng(out))
print(("mosaic %d x %d"):format(mosaic:Width(), mosaic:Height()))
