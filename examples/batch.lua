-- Stitches every folder of photos named on the command line into one mosaic
-- per folder, the way a batch runs inside the imaging engine.
--
--   stitch --script examples/batch.lua [--crop] [--out DIR] FOLDER...
--
-- The photos of a folder are its *.png files in name order (01.png,
-- 02.png, ...); files ending in "-mosaic.png" are skipped. Each mosaic is
-- written as <DIR>/<folder name>-mosaic.png (DIR defaults to the current
-- folder). The script ends with an error when a folder fails.

local crop, outDir, folders = false, ".", {}
local i = 1
while arg[i] do
  if arg[i] == "--crop" then
    crop = true
  elseif arg[i] == "--out" then
    i = i + 1
    outDir = assert(arg[i], "--out needs a folder")
  else
    folders[#folders + 1] = arg[i]
  end
  i = i + 1
end
if #folders == 0 then
  error("usage: stitch --script batch.lua [--crop] [--out DIR] FOLDER...", 0)
end

local windows = package.config:sub(1, 1) == "\\"

-- The *.png files of a folder, sorted by name.
local function photos(folder)
  local command = windows and ('dir /b "' .. folder .. '\\*.png" 2>nul')
                           or ("ls -1 '" .. folder:gsub("'", "'\\''") .. "' 2>/dev/null")
  local list = {}
  local pipe = assert(io.popen(command))
  for name in pipe:lines() do
    if name:lower():match("%.png$") and not name:match("%-mosaic%.png$") then
      list[#list + 1] = folder .. "/" .. name
    end
  end
  pipe:close()
  table.sort(list)
  return list
end

-- Keep the host's progress display, but remember the final status of each
-- call instead of printing it.
local showProgress = CallBack
local status
function CallBack(text)
  if text:find(":%%%d+$") then
    showProgress(text)
  else
    status = text
  end
end

local failed = 0
for _, folder in ipairs(folders) do
  local files = photos(folder)
  local name = folder:gsub("[/\\]+$", ""):match("([^/\\]+)$") or "mosaic"
  if #files < 2 then
    print(folder .. ": fewer than two photos, skipped")
  else
    status = nil
    local args = {unpack(files)}
    args[#args + 1] = crop
    local mosaic = ImageStitching(unpack(args))
    if mosaic then
      local out = outDir .. "/" .. name .. "-mosaic.png"
      local ok, message = mosaic:SavePng(out)
      if ok then
        print(string.format("%s: %d photos -> %s (%d x %d pixels, %d dpi)", folder, #files, out,
                            mosaic:Width(), mosaic:Height(), mosaic:Resolution()))
      else
        print(folder .. ": " .. message)
        failed = failed + 1
      end
    else
      print(folder .. ": " .. (status or "ImageStitching returned nothing"))
      failed = failed + 1
    end
    -- Drop the bitmap now rather than at the next collection: a mosaic of
    -- large photos holds many megabytes.
    mosaic = nil
    collectgarbage()
  end
end

if failed > 0 then error(failed .. " folder(s) failed", 0) end
