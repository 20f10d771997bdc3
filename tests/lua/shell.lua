-- What the Lua test scripts need of the system's shell: sh, or cmd.exe
-- when the script runs in the Windows build's lua.exe (under Wine).
--
--   local shell = dofile(arg[0]:gsub("[^/\\]*$", "") .. "shell.lua")
local shell = {}

shell.windows = package.config:sub(1, 1) == "\\"
local windows = shell.windows

function shell.quote(s)
  if windows then return '"' .. s .. '"' end
  return "'" .. s:gsub("'", "'\\''") .. "'"
end
local quote = shell.quote

-- Runs a command line and returns its exit code. cmd.exe drops the first
-- and the last quote of a command line that starts with one; an outer
-- pair keeps the quotes inside.
function shell.execute(command)
  local status = os.execute(windows and '"' .. command .. '"' or command)
  return status >= 256 and status / 256 or status
end

-- A file's text, with the line ends of Windows' text mode made plain; ""
-- when there is no such file.
function shell.read(path)
  local f = io.open(path, "rb")
  if not f then return "" end
  local text = f:read("*a")
  f:close()
  return (text:gsub("\r\n", "\n"))
end

-- A fresh, empty folder; true on success.
function shell.emptyFolder(dir)
  if windows then
    shell.execute("if exist " .. quote(dir) .. " rmdir /s /q " .. quote(dir))
    return shell.execute("mkdir " .. quote(dir)) == 0
  end
  return shell.execute("rm -rf " .. quote(dir) .. " && mkdir -p " .. quote(dir)) == 0
end

-- The names in a folder, one a line; "" when it is empty.
function shell.listFolder(dir)
  local listing = io.popen(windows and "dir /b /a " .. quote(dir) .. " 2>nul" or "ls -A " .. quote(dir))
  local names = listing:read("*a")
  listing:close()
  return names
end

function shell.currentDirectory()
  local pipe = assert(io.popen(windows and "cd" or "pwd"))
  local dir = pipe:read("*l")
  pipe:close()
  return assert(dir, "no working directory")
end

-- The command with environment variables set for it: a table of names and
-- values; tmpdir names the temporary folder (TMPDIR, or TMP and TEMP on
-- Windows, where GetTempPathW looks).
function shell.withEnvironment(variables, tmpdir, command)
  local parts = {}
  local function add(name, value)
    if windows then
      parts[#parts + 1] = 'set "' .. name .. "=" .. value .. '" && '
    else
      parts[#parts + 1] = name .. "=" .. quote(value) .. " "
    end
  end
  if tmpdir then
    if windows then
      add("TMP", tmpdir)
      add("TEMP", tmpdir)
    else
      add("TMPDIR", tmpdir)
    end
  end
  local names = {}
  for name in pairs(variables or {}) do names[#names + 1] = name end
  table.sort(names)
  for _, name in ipairs(names) do add(name, variables[name]) end
  return table.concat(parts) .. command
end

return shell
