-- The plug-in as the stock interpreter sees it: registration, argument
-- collection, status texts, lines on standard error and temporary files.
--
--   lua5.1 boundary_test.lua PLUGIN FIXTURE_PNG
--
-- Every case runs in a child interpreter of its own, with standard error in
-- a file and TMPDIR pointing at an empty private folder, so the order of the
-- error lines and the files left behind can be checked exactly. The child's
-- CallBack writes each text to standard error too, so the status and the
-- plug-in's own lines appear in one stream in the order they happened.

local plugin, fixture = arg[1], arg[2]

-- Child mode: lua5.1 boundary_test.lua PLUGIN --child CASE DIR
if fixture == "--child" then
  local name, dir = arg[3], arg[4]
  local register = assert(package.loadlib(plugin, "register_in_engine"))
  register()
  function CallBack(text)
    io.stderr:write("CB:", text, "\n")
    io.stderr:flush()
  end
  debug.getregistry().LBitmapData = {}
  local P = {
    good1 = dir .. "/good1.png",
    good2 = dir .. "/good2.png",
    other = dir .. "/other.png",
    m1 = dir .. "/missing1.png",
    m2 = dir .. "/missing2.png",
  }
  local cases = dofile(arg[0]:gsub("boundary_test%.lua$", "boundary_cases.lua"))
  local case = assert(cases[name], "no case " .. tostring(name))
  local function count(...) return select("#", ...) end
  for _ = 1, case.repeats or 1 do
    io.stdout:write("RESULTS:", count(case.call(P)), "\n")
  end
  io.stdout:write("GLOBAL:", type(ImageStitching), "\n")
  return
end

local shell = dofile(arg[0]:gsub("[^/\\]*$", "") .. "shell.lua")
local quote, read = shell.quote, shell.read

local function run(command)
  local status = shell.execute(command)
  if status ~= 0 then error("command failed (" .. tostring(status) .. "): " .. command, 2) end
end

local function lines(text)
  local out = {}
  for line in text:gmatch("([^\n]*)\n") do
    if line ~= "" then out[#out + 1] = line end
  end
  return out
end

local interpreter = arg[-1]
local work = shell.currentDirectory()
local failures = {}

local function fail(name, message)
  failures[#failures + 1] = name .. ": " .. message
  io.stderr:write("FAIL ", name, ": ", message, "\n")
end

-- Fixtures: two overlapping crops of one scene and an unrelated picture.
run(quote(fixture) .. " 320 200 11 " .. quote(work .. "/good1.png=0,0,200,200") .. " " ..
    quote(work .. "/good2.png=120,0,200,200"))
run(quote(fixture) .. " 200 200 12 " .. quote(work .. "/other.png"))
os.remove(work .. "/missing1.png")
os.remove(work .. "/missing2.png")

local cases = dofile(arg[0]:gsub("boundary_test%.lua$", "boundary_cases.lua"))
local names = {}
for name in pairs(cases) do names[#names + 1] = name end
table.sort(names)

for _, name in ipairs(names) do
  local case = cases[name]
  local tmp = work .. "/tmp_" .. name
  assert(shell.emptyFolder(tmp), "cannot make " .. tmp)
  local out, err = work .. "/" .. name .. ".out", work .. "/" .. name .. ".err"
  local status = shell.execute(shell.withEnvironment(nil, tmp,
      quote(interpreter) .. " " .. quote(arg[0]) .. " " .. quote(plugin) .. " --child " .. name ..
      " " .. quote(work) .. " >" .. quote(out) .. " 2>" .. quote(err)))
  local stdout, stderr = read(out), read(err)
  if status ~= 0 then
    fail(name, "child exited with " .. tostring(status) .. "\n" .. stderr)
  else
    -- Registration line first, then one RESULTS line per call.
    local outLines = lines(stdout)
    if outLines[1] ~= "registered - ImageStitching plug-in" then
      fail(name, "first line of standard output is " .. tostring(outLines[1]))
    end
    if not stdout:find("GLOBAL:function", 1, true) then fail(name, "ImageStitching is no function") end
    local results = {}
    for n in stdout:gmatch("RESULTS:(%d+)") do results[#results + 1] = tonumber(n) end
    if #results ~= (case.repeats or 1) then fail(name, "calls did not all return") end
    for _, n in ipairs(results) do
      if n ~= 0 then fail(name, "a failed call returned " .. n .. " values") end
    end
    -- Status texts, in order.
    local got = {}
    for text in stderr:gmatch("CB:([^\n]*)\n") do got[#got + 1] = text end
    if table.concat(got, "|") ~= table.concat(case.statuses, "|") then
      fail(name, "statuses " .. table.concat(got, "|") .. ", expected " ..
                 table.concat(case.statuses, "|"))
    end
    -- Lines on standard error: each expected one present, in this order.
    local from = 1
    for _, want in ipairs(case.stderr or {}) do
      local text = want:gsub("DIR", work)
      local at = stderr:find(text, from, true)
      if not at then
        fail(name, "standard error lacks (in order) " .. text .. "\n" .. stderr)
        break
      end
      from = at + #text
    end
    for _, unwanted in ipairs(case.absent or {}) do
      local text = unwanted:gsub("DIR", work)
      if stderr:find(text, 1, true) then fail(name, "standard error has " .. text) end
    end
  end
  -- No temporary file left behind, whatever happened.
  local left = shell.listFolder(tmp)
  if left ~= "" then fail(name, "left in the temporary folder: " .. left) end
end

if #failures > 0 then error(#failures .. " case(s) failed:\n" .. table.concat(failures, "\n")) end
print("all " .. #names .. " cases passed")
