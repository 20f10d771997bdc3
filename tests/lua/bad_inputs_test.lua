-- Bad inputs, one table, through two hosts: the stock interpreter loading
-- the plug-in, and the stand-alone host stitch when it is given.
--
--   lua5.1 bad_inputs_test.lua PLUGIN BAD_PNGS [STITCH]
--
-- Each case names its sources (files that BAD_PNGS writes, in call order),
-- the environment it runs in, whether the call succeeds, and the lines
-- that must appear on standard error, in that order (stitchErr: those of
-- stitch where it finds the fault itself, checking every photo before it
-- starts the plug-in). Every run has a private temporary folder that must
-- be empty afterwards.

local plugin, badPngs, stitch = arg[1], arg[2], arg[3]
local shell = dofile(arg[0]:gsub("[^/\\]*$", "") .. "shell.lua")
local quote, read, run = shell.quote, shell.read, shell.execute

local LIMIT = "The picture has 100000 x 100000 pixels, more than the limit of 134217728 pixels " ..
              "(IMAGESTITCHING_MAX_PIXELS)"
local cases = {
  {name = "empty", sources = {"good1.png", "empty.png"}, err = {"libpng error"},
   stitchErr = {"WORK/empty.png: empty file"}},
  {name = "text", sources = {"good1.png", "text.png"}, err = {"Not a PNG file"},
   stitchErr = {"WORK/text.png: not a JPEG, PNG or TIFF file"}},
  {name = "truncated", sources = {"good1.png", "truncated.png"}, err = {"libpng error"}},
  {name = "bad_crc", sources = {"good1.png", "badcrc.png"}, err = {"IHDR: CRC error"},
   stitchErr = {"WORK/badcrc.png: damaged PNG header (IHDR checksum wrong)"}},
  {name = "huge_header", sources = {"good1.png", "huge.png"}, err = {"Memory full", LIMIT},
   stitchErr = {"WORK/huge.png: too large for the plug-in: 100000 x 100000 pixels, more than its limit " ..
                "of 134217728 (IMAGESTITCHING_MAX_PIXELS)"}},
  {name = "compression_bomb", sources = {"good1.png", "bomb.png"},
   env = {IMAGESTITCHING_MAX_PIXELS = "1000000"},
   err = {"Memory full", "The picture has 2000 x 2000 pixels, more than the limit of 1000000 pixels"},
   stitchErr = {"WORK/bomb.png: too large for the plug-in: 2000 x 2000 pixels, more than its limit of " ..
                "1000000 (IMAGESTITCHING_MAX_PIXELS)"}},
  -- POSIX takes file names as bytes; Windows converts UTF-8 to UTF-16.
  {name = "names_that_are_no_utf8", posixOnly = true,
   sources = {"caf\233-1-\255.png", "caf\233-2-\255.png", "caf\233-3-\255.png"}, ok = true},
  -- Windows names the folder as GetTempPathW gives it, a full path with a
  -- separator at the end, and gives its own reason.
  {name = "temporary_folder_missing", sources = {"good1.png", "good2.png", "good3.png"},
   tmpdir = shell.windows and "WORK\\nonexistent-is-folder" or "/nonexistent-is-folder",
   err = shell.windows and {"Error: can't create a temporary file in ' WORK\\nonexistent-is-folder\\ ': "}
                        or {"Error: can't create a temporary file in ' /nonexistent-is-folder ': " ..
                            "No such file or directory"},
   -- stitch makes its private folder there first, and stops when it cannot.
   stitchErr = shell.windows and {"stitch: cannot create the private temporary folder in 'WORK\\nonexistent-is-folder': "}
                              or {"stitch: cannot create the private temporary folder in '/nonexistent-is-folder': " ..
                                  "No such file or directory"}},
  {name = "source_replaced_during_the_job", sources = {"good1.png", "replace_me.png", "good3.png"},
   -- The last report of the first reads (30 %): on worker threads the
   -- second reads may begin as soon as registration does.
   replace = {when = "ImageStitching:%30", target = "replace_me.png", with = "gray.png"},
   err = {"Error: ' WORK/replace_me.png ' changed during the job"}},
}

local function copy(from, to)
  local i = assert(io.open(from, "rb"))
  local data = i:read("*a")
  i:close()
  local o = assert(io.open(to, "wb"))
  o:write(data)
  o:close()
end

-- Child mode: lua5.1 bad_inputs_test.lua PLUGIN --child INDEX WORK
if badPngs == "--child" then
  local case, work = cases[tonumber(arg[3])], arg[4]
  assert(package.loadlib(plugin, "register_in_engine"))()
  function CallBack(text)
    io.stderr:write("CB:", text, "\n")
    io.stderr:flush()
    if case.replace and text == case.replace.when then
      copy(work .. "/" .. case.replace.with, work .. "/" .. case.replace.target)
    end
  end
  debug.getregistry().LBitmapData = {}
  local paths = {}
  for i, name in ipairs(case.sources) do paths[i] = work .. "/" .. name end
  local function count(...) return select("#", ...) end
  io.stdout:write("RESULTS:", count(ImageStitching(unpack(paths))), "\n")
  return
end

local work = shell.currentDirectory()
assert(run(quote(badPngs) .. " " .. quote(work)) == 0, "bad_pngs failed")

-- The script stitch runs for a case that replaces a source mid-job.
local replaceScript = work .. "/replace.lua"
do
  local f = assert(io.open(replaceScript, "w"))
  f:write([[
local when, target, with = ...
local paths = {select(4, ...)}
local chained = CallBack
local function copy(from, to)
  local i = assert(io.open(from, "rb")) local data = i:read("*a") i:close()
  local o = assert(io.open(to, "wb")) o:write(data) o:close()
end
function CallBack(text)
  chained(text)
  if text == when then copy(with, target) end
end
if not ImageStitching(unpack(paths)) then os.exit(1) end
]])
  f:close()
end

local failures = {}
local function fail(where, message)
  failures[#failures + 1] = where .. ": " .. message
  io.stderr:write("FAIL ", where, ": ", message, "\n")
end

-- Each expected line present, in order.
local function checkLines(where, stderr, case)
  local from = 1
  for _, want in ipairs(case.err or {}) do
    local text = want:gsub("WORK", work)
    local at = stderr:find(text, from, true)
    if not at then
      fail(where, "standard error lacks (in order) " .. text .. "\n" .. stderr)
      return
    end
    from = at + #text
  end
end

-- The command in the case's environment, with its temporary folder.
local function inEnvironment(case, tmp, command, extra)
  local variables = {}
  for k, v in pairs(case.env or {}) do variables[k] = v end
  for k, v in pairs(extra or {}) do variables[k] = v end
  return shell.withEnvironment(variables, case.tmpdir and case.tmpdir:gsub("WORK", work) or tmp, command)
end

local function checkEmpty(where, tmp)
  local left = shell.listFolder(tmp)
  if left ~= "" then fail(where, "left in the temporary folder: " .. left) end
end

local interpreter = arg[-1]
local ran = 0
for index, case in ipairs(cases) do
  if not (case.posixOnly and shell.windows) then
    ran = ran + 1
    local tmp = work .. "/tmp_" .. case.name
    assert(shell.emptyFolder(tmp), "cannot make " .. tmp)
    local out, err = work .. "/" .. case.name .. ".out", work .. "/" .. case.name .. ".err"

    -- The stock interpreter.
    if case.replace then copy(work .. "/good2.png", work .. "/replace_me.png") end
    local where = case.name .. " (lua5.1)"
    -- The stock interpreter cannot release a returned bitmap (its memory is
    -- the host's to free), so a leak check would find it; stitch releases
    -- its mosaics and is checked below.
    local leaks = (case.ok and not shell.windows) and {ASAN_OPTIONS = "detect_leaks=0"} or nil
    local status = run(inEnvironment(case, tmp, quote(interpreter) .. " " .. quote(arg[0]) .. " " ..
                                     quote(plugin) .. " --child " .. index .. " " .. quote(work) ..
                                     " >" .. quote(out) .. " 2>" .. quote(err), leaks))
    local stdout, stderr = read(out), read(err)
    if status ~= 0 then
      fail(where, "interpreter exited with " .. tostring(status) .. "\n" .. stderr)
    else
      local results = stdout:match("RESULTS:(%d+)")
      local statuses = {}
      for text in stderr:gmatch("CB:(ImageStitching:[A-Z][^\n]*)\n") do statuses[#statuses + 1] = text end
      local want = case.ok and "ImageStitching:OK" or "ImageStitching:FAIL"
      if statuses[#statuses] ~= want then fail(where, "status " .. tostring(statuses[#statuses])) end
      if results ~= (case.ok and "1" or "0") then fail(where, "results " .. tostring(results)) end
      checkLines(where, stderr, case)
    end
    checkEmpty(where, tmp)

    -- stitch.
    if stitch then
      if case.replace then copy(work .. "/good2.png", work .. "/replace_me.png") end
      where = case.name .. " (stitch)"
      local args = {}
      for i, name in ipairs(case.sources) do args[i] = quote(work .. "/" .. name) end
      local command
      if case.replace then
        command = quote(stitch) .. " -q --script " .. quote(replaceScript) .. " " ..
                  quote(case.replace.when) .. " " .. quote(work .. "/" .. case.replace.target) .. " " ..
                  quote(work .. "/" .. case.replace.with) .. " " .. table.concat(args, " ")
      else
        command = quote(stitch) .. " -q -o " .. quote(work .. "/" .. case.name .. "-mosaic.png") .. " " ..
                  table.concat(args, " ")
      end
      status = run(inEnvironment(case, tmp, command .. " >" .. quote(out) .. " 2>" .. quote(err)))
      stderr = read(err)
      if status ~= (case.ok and 0 or 1) then fail(where, "exit code " .. tostring(status) .. "\n" .. stderr) end
      checkLines(where, stderr, {err = case.stitchErr or case.err})
      if stderr:find("left the temporary file", 1, true) then fail(where, stderr) end
      checkEmpty(where, tmp)
    end
  end
end

if #failures > 0 then error(#failures .. " case(s) failed:\n" .. table.concat(failures, "\n")) end
print("all " .. ran .. " bad inputs handled" .. (stitch and " by both hosts" or ""))
