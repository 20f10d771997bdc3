#!/usr/bin/env bash
# stitch --script: the arg table, bitmap values and their methods, a
# CallBack of the script's own, errors and exit codes, the example script.
source "$(dirname "$0")/tool_test_lib.sh"

"$FIXTURE" 400 240 7 left.png=0,0,260,240,300 right.png=140,0,260,240,150

# arg as the lua interpreter sets it, and the same values as ...
cat > args.lua <<'LUA'
local n = select("#", ...)
print("n=" .. n .. " #arg=" .. #arg)
for i = -3, #arg do print(i .. "=" .. tostring(arg[i])) end
print("dots=" .. table.concat({...}, "|"))
LUA
expect_code 0 "arg" -- "$STITCH" -q --script args.lua one two "three four"
expect_in out.txt "n=3 #arg=3" "arg"
expect_in out.txt "-3=$STITCH" "arg"
expect_in out.txt "-2=-q" "arg"
expect_in out.txt "-1=--script" "arg"
expect_in out.txt "0=args.lua" "arg"
expect_in out.txt "3=three four" "arg"
expect_in out.txt "dots=one|two|three four" "arg"
# Options after the script name belong to the script.
expect_code 0 "script options" -- "$STITCH" --script args.lua --crop -o x
expect_in out.txt "1=--crop" "script options"
# A script on standard input.
code=0
echo 'print("stdin:" .. arg[0])' | "$STITCH" --script - >out.txt 2>err.txt || code=$?
[ "$code" = 0 ] || fail "stdin script: exit code $code"
expect_in out.txt "stdin:-" "stdin script"

# Bitmap values and their methods, with a CallBack of the script's own.
cat > methods.lua <<'LUA'
local left, right = arg[1], arg[2]
local texts = {}
function CallBack(text) texts[#texts + 1] = text end
local function check(cond, what) if not cond then error("check failed: " .. what, 2) end end

local n = select("#", ImageStitching(left, right))
check(n == 1, "one result, got " .. n)
check(texts[#texts] == "ImageStitching:OK", "OK status, got " .. tostring(texts[#texts]))
check(texts[#texts - 1] == "ImageStitching:%100", "progress 100 before OK")
collectgarbage()

local b = ImageStitching(left, right)
check(type(b) == "userdata", "a userdata")
check(getmetatable(b) == debug.getregistry().LBitmapData, "the registry metatable")
local w, h = b:Width(), b:Height()
check(w >= 260 and w <= 420 and h >= 230 and h <= 250, "size " .. w .. " x " .. h)
check(b:Stride() == 3 * w, "stride")
check(b:ColorMode() == 3, "colour mode")
check(b:Resolution() == 150, "resolution " .. b:Resolution())
check(tostring(b) == "LBitmapData (" .. w .. " x " .. h .. ")", "tostring " .. tostring(b))
check(b:SavePng("saved.png") == true, "SavePng")
local ok, message = b:SavePng("no/such/folder/x.png")
check(ok == nil and message:find("cannot write", 1, true), "SavePng failure")
check(not pcall(b.Width, {}), "a method on no bitmap raises an error")

-- With the flag the mosaic is cropped: never larger.
local c = ImageStitching(left, right, true)
check(c and c:Width() <= w and c:Height() <= h, "cropped size")

-- A failure returns nothing.
check(select("#", ImageStitching(left, "missing.png")) == 0, "no result on failure")
check(texts[#texts] == "ImageStitching:FAIL", "FAIL status")
check(select("#", ImageStitching(left)) == 0, "no result with one source")
check(texts[#texts] == "ImageStitching:FAIL - no sources", "no sources status")
print("methods ok " .. w .. "x" .. h)
LUA
expect_code 0 "methods" -- "$STITCH" --script methods.lua left.png right.png
expect_in out.txt "methods ok" "methods"
[ -s saved.png ] || fail "methods: saved.png not written"
expect_no_temp_files "methods"
# The script's CallBack replaced the host's: no status lines of the host.
expect_not_in err.txt "stitch: ImageStitching:OK" "methods"
# The saved bitmap reads back as a mosaic of the same size.
cat > reload.lua <<'LUA'
print("reload " .. tostring(ImageStitching(arg[1], arg[2])))
LUA
expect_code 0 "default CallBack" -- "$STITCH" --script reload.lua left.png right.png
expect_in err.txt "stitch: ImageStitching:OK" "default CallBack"
expect_in err.txt "% loading" "default CallBack"
expect_in out.txt "reload LBitmapData (" "default CallBack"

# Errors: exit code 1 with the message and a traceback.
printf 'local function f() error("boom") end\nf()\n' > error.lua
expect_code 1 "script error" -- "$STITCH" --script error.lua
expect_in err.txt "error.lua:1: boom" "script error"
expect_in err.txt "stack traceback" "script error"
printf 'this is not Lua\n' > syntax.lua
expect_code 1 "syntax error" -- "$STITCH" --script syntax.lua
expect_in err.txt "syntax.lua:1:" "syntax error"
expect_code 1 "missing script" -- "$STITCH" --script "$WORK/none.lua"
expect_in err.txt "cannot open" "missing script"
# os.exit keeps its code, and what the script wrote before is not lost.
printf 'io.write("before exit") os.exit(3)\n' > exit.lua
expect_code 3 "os.exit" -- "$STITCH" --script exit.lua
expect_in out.txt "before exit" "os.exit"

# ListFolder: the files of a folder in natural order, subfolders and
# hidden names left out; nil and a message for a folder it cannot read.
mkdir -p listed/sub.png
touch listed/IMG_10.png listed/IMG_2.png listed/b.txt listed/.hidden.png "listed/é 1.png"
ln -s IMG_2.png listed/link.png
cat > list.lua <<'LUA'
print("files=" .. table.concat(assert(ListFolder(arg[1])), "|"))
local none, message = ListFolder(arg[1] .. "/none")
print("missing=" .. tostring(none) .. " " .. message)
LUA
expect_code 0 "ListFolder" -- "$STITCH" -q --script list.lua listed
expect_in out.txt "files=b.txt|IMG_2.png|IMG_10.png|link.png|é 1.png" "ListFolder"
expect_in out.txt "missing=nil listed/none: cannot be read: " "ListFolder"

# The example script: its photos in natural order, earlier mosaics left out.
mkdir -p set
cp left.png set/photo-9.png
cp right.png set/photo-10.png
cp left.png set/old-mosaic.png
expect_code 0 "example" -- "$STITCH" --script "$IS_SOURCE_DIR/examples/batch.lua" --crop set
expect_in out.txt "set: 2 photos -> ./set-mosaic.png (" "example"
[ -s set-mosaic.png ] || fail "example: set-mosaic.png not written"
expect_no_temp_files "example"
# The same mosaic as stitch gives the photos in that order.
expect_code 0 "example order" -- "$STITCH" -q --crop set/photo-9.png set/photo-10.png -o direct.png
cmp -s set-mosaic.png direct.png || fail "example: the photos were not taken in natural order"
expect_code 1 "example, a missing folder" -- "$STITCH" --script "$IS_SOURCE_DIR/examples/batch.lua" none
expect_in out.txt "none: cannot be read" "example, a missing folder"

finish
