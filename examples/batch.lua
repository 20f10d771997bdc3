-- Stitches every folder of photos named on the command line into one mosaic
-- per folder, the way a batch runs inside the imaging engine.
--
--   stitch --script examples/batch.lua [--crop] [--out DIR] FOLDER...
--
-- The photos of a folder are its *.png files in natural name order (01.png,
-- 02.png, ..., IMG_2.png before IMG_10.png), listed the same way on Linux
-- and Windows; files ending in "-mosaic.png" are skipped. Each mosaic is
-- written as <DIR>/<folder name>-mosaic.png (DIR defaults to the current
-- folder). The script ends with an error when a folder fails or cannot be
-- read.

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

-- The names of a folder's files, or nil and a message. stitch's ListFolder
-- lists them the same way on Linux and Windows: natural order (IMG_2 before
-- IMG_10), UTF-8 names, hidden files left out. A host without it (the stock
-- interpreters) gets the system's listing in byte order, which on Windows
-- reads ASCII folder names only and finds nothing in a folder it cannot
-- read.
local function folderFiles(folder)
  if ListFolder then return ListFolder(folder) end
  local windows = package.config:sub(1, 1) == "\\"
  local command = windows and ('dir /b /a-d "' .. folder:gsub("/", "\\") .. '" 2>nul')
                           or ("ls -1 '" .. folder:gsub("'", "'\\''") .. "' 2>/dev/null")
  local names = {}
  local pipe = assert(io.popen(command))
  for name in pipe:lines() do
    if name:sub(1, 1) ~= "." then names[#names + 1] = name end
  end
  pipe:close()
  table.sort(names)
  return names
end

-- The photos of a folder: its *.png files, earlier mosaics left out.
local function photos(folder)
  local names, message = folderFiles(folder)
  if not names then return nil, message end
  local list = {}
  for _, name in ipairs(names) do
    if name:lower():match("%.png$") and not name:match("%-mosaic%.png$") then
      list[#list + 1] = folder:gsub("[/\\]+$", "") .. "/" .. name
    end
  end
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
  local files, message = photos(folder)
  local name = folder:gsub("[/\\]+$", ""):match("([^/\\]+)$") or "mosaic"
  if not files then
    print(message)
    failed = failed + 1
  elseif #files < 2 then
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
