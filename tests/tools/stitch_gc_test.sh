#!/usr/bin/env bash
# Bitmaps returned to a script are released when collected: a loop of
# stitching calls that drops each mosaic keeps the resident memory flat,
# while the same loop keeping its mosaics grows by about one mosaic a call
# (which shows the measurement can see a bitmap).
source "$(dirname "$0")/tool_test_lib.sh"

# One thread: worker threads' allocator arenas make the resident size
# wobble by more than one small mosaic, and the release of the bitmaps has
# nothing to do with them.
export IMAGESTITCHING_THREADS=1
# Released memory must go back at once under AddressSanitizer too.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=0"; fi

"$FIXTURE" 300 160 9 left.png=0,0,200,160 right.png=100,0,200,160

cat > gc.lua <<'LUA'
local left, right, page = arg[1], arg[2], tonumber(arg[3])
function CallBack() end
local function rss()
  local f = assert(io.open("/proc/self/statm"))
  local _, resident = f:read("*n", "*n")
  f:close()
  return resident * page
end
local function stitch() return assert(ImageStitching(left, right), "stitching failed") end

-- Warm up the allocator, and learn the mosaic's size.
local first = stitch()
local bytes = first:Width() * first:Height() * 3
first = nil
collectgarbage()
for _ = 1, 2 do
  stitch()
  collectgarbage()
end

local samples = {}
for i = 1, 6 do
  local b = stitch()
  b = nil
  collectgarbage()
  samples[i] = rss()
end
local flat = samples[#samples] - samples[1]

local kept = {}
local before = rss()
for i = 1, 4 do
  kept[i] = stitch()
  collectgarbage()
end
local grown = rss() - before
print(string.format("mosaic %d bytes; dropped: %+d bytes over 5 calls; kept: %+d bytes over 4 calls",
                    bytes, flat, grown))
if flat >= bytes then error("memory grows although every mosaic is dropped", 0) end
if grown < 2 * bytes then error("kept mosaics do not show in the measurement", 0) end
LUA
expect_code 0 "gc" -- "$STITCH" -q --script gc.lua left.png right.png "$(getconf PAGESIZE)"
grep mosaic out.txt || true
expect_no_temp_files "gc"

finish
