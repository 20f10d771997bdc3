-- Cases of boundary_test.lua. Each call gets the fixture paths P: good1 and
-- good2 overlap, other matches neither, m1 and m2 do not exist. statuses
-- are the CallBack texts in order; stderr the lines that must appear on
-- standard error in that order (CB:<text> marks a status; DIR is the work
-- folder); absent the texts that must not appear.
local NO_SOURCES = "ImageStitching:FAIL - no sources"
local FAIL = "ImageStitching:FAIL"
local BAD_OPTIONS = "ImageStitching:FAIL - bad options"
local function cantOpen(file) return "Error: can't open ' DIR/" .. file .. " '" end

return {
  no_arguments = {
    call = function() return ImageStitching() end,
    statuses = {NO_SOURCES},
  },
  one_source = {
    call = function(P) return ImageStitching(P.m1) end,
    statuses = {NO_SOURCES},
  },
  one_source_and_flag = {
    call = function(P) return ImageStitching(P.m1, true) end,
    statuses = {NO_SOURCES},
  },
  table_in_the_middle = {
    call = function(P) return ImageStitching(P.m1, {}, P.m2) end,
    statuses = {NO_SOURCES},
    absent = {"can't open"},
  },
  trailing_nil = {
    call = function(P) return ImageStitching(P.m1, P.m2, nil) end,
    statuses = {NO_SOURCES},
    absent = {"can't open"},
  },
  -- The last path is source 0 and is loaded first; the first failing load
  -- ends the job, so only its line appears.
  order_two_paths = {
    call = function(P) return ImageStitching(P.m1, P.m2) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png"), "CB:" .. FAIL},
    absent = {"missing1.png"},
  },
  order_with_flag_true = {
    call = function(P) return ImageStitching(P.m1, P.m2, true) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png")},
    absent = {"missing1.png"},
  },
  order_with_flag_false = {
    call = function(P) return ImageStitching(P.m1, P.m2, false) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png")},
    absent = {"missing1.png"},
  },
  -- A leading boolean is never looked at: collection stops there.
  leading_true = {
    call = function(P) return ImageStitching(true, P.m1, P.m2) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png")},
    absent = {"missing1.png"},
  },
  first_path_missing = {
    call = function(P) return ImageStitching(P.m1, P.good1) end,
    statuses = {"ImageStitching:%15", FAIL},
    stderr = {"CB:ImageStitching:%15", cantOpen("missing1.png"), "CB:" .. FAIL},
  },
  last_path_missing = {
    call = function(P) return ImageStitching(P.good1, P.m1) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing1.png"), "CB:" .. FAIL},
  },
  -- A number is a source in its text form: three sources, 5 fails to load.
  number_as_source = {
    call = function(P) return ImageStitching(P.good1, 5, P.good2) end,
    statuses = {"ImageStitching:%10", FAIL},
    stderr = {"CB:ImageStitching:%10", "Error: can't open ' 5 '", "CB:" .. FAIL},
  },
  no_matching_pair = {
    call = function(P) return ImageStitching(P.good1, P.other) end,
    statuses = {"ImageStitching:%15", "ImageStitching:%30", "ImageStitching:%40", FAIL},
    stderr = {"CB:ImageStitching:%40", "##err_no_matching_images##\n", "CB:" .. FAIL},
  },
  -- The last percentage sent carries over to the next call: 15 again is
  -- not sent again.
  progress_memory_outlives_a_call = {
    repeats = 2,
    call = function(P) return ImageStitching(P.m1, P.good1) end,
    statuses = {"ImageStitching:%15", FAIL, FAIL},
  },
  no_callback_defined = {
    call = function(P)
      CallBack = nil
      return ImageStitching(P.m1, P.good1)
    end,
    statuses = {},
    stderr = {cantOpen("missing1.png")},
  },
  -- The options table: only the very last argument, after the flag; read
  -- raw; a bad one fails the call before anything is loaded, with one line
  -- naming the field.
  options_after_flag_reach_the_job = {
    call = function(P) return ImageStitching(P.m1, P.m2, true, {refine = false}) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png")},
  },
  empty_options_without_flag_reach_the_job = {
    call = function(P) return ImageStitching(P.m1, P.m2, {}) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png")},
  },
  options_before_the_flag_are_no_options = {
    call = function(P) return ImageStitching(P.m1, P.m2, {refine = true}, true) end,
    statuses = {NO_SOURCES},
  },
  options_metamethods_never_run = {
    call = function(P)
      local options = setmetatable({}, {__index = function() error("host trouble: index") end})
      return ImageStitching(P.m1, P.m2, options)
    end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png")},
    absent = {"host trouble"},
  },
  option_unknown = {
    call = function(P) return ImageStitching(P.good1, P.good2, {refin = true}) end,
    statuses = {BAD_OPTIONS},
    stderr = {"Error: unknown option ' refin ' (the options are: refine exposure crop)\n",
              "CB:" .. BAD_OPTIONS},
  },
  option_of_the_wrong_type = {
    call = function(P) return ImageStitching(P.good1, P.good2, true, {refine = "yes"}) end,
    statuses = {BAD_OPTIONS},
    stderr = {"Error: option ' refine ' must be a boolean, not string\n", "CB:" .. BAD_OPTIONS},
  },
  tone_options_reach_the_job = {
    call = function(P) return ImageStitching(P.m1, P.m2, true, {exposure = true, crop = "largest"}) end,
    statuses = {FAIL},
    stderr = {cantOpen("missing2.png")},
  },
  -- crop takes one of two names; a name it does not know is shown.
  option_crop_of_an_unknown_name = {
    call = function(P) return ImageStitching(P.good1, P.good2, true, {crop = "Largest"}) end,
    statuses = {BAD_OPTIONS},
    stderr = {"Error: option ' crop ' must be \"greedy\" or \"largest\", not \"Largest\"\n",
              "CB:" .. BAD_OPTIONS},
  },
  tone_options_of_the_wrong_type = {
    call = function(P) return ImageStitching(P.good1, P.good2, {crop = true, exposure = 1}) end,
    statuses = {BAD_OPTIONS},
    stderr = {"Error: option ' exposure ' must be a boolean, not number\n", "CB:" .. BAD_OPTIONS},
  },
  -- Of several faults the wrong value is named, else the first unknown name.
  option_faults_named_one = {
    repeats = 2,
    call = function(P)
      if not second then
        second = true
        return ImageStitching(P.good1, P.good2, {zeta = 1, alpha = 2, refine = 0})
      end
      return ImageStitching(P.good1, P.good2, {zeta = 1, alpha = 2, refine = true})
    end,
    statuses = {BAD_OPTIONS, BAD_OPTIONS},
    stderr = {"Error: option ' refine ' must be a boolean, not number\n",
              "Error: unknown option ' alpha '"},
    absent = {"zeta"},
  },
  option_key_that_is_no_name = {
    call = function(P) return ImageStitching(P.good1, P.good2, {true}) end,
    statuses = {BAD_OPTIONS},
    stderr = {"Error: options are named fields; the table has a number key\n"},
  },
  option_name_shown_on_one_line = {
    call = function(P) return ImageStitching(P.good1, P.good2, {["a\n'b\\" .. ("x"):rep(70)] = 1}) end,
    statuses = {BAD_OPTIONS},
    stderr = {"Error: unknown option ' a\\010'b\\092" .. ("x"):rep(59) .. "... '"},
  },
  callback_raises = {
    call = function(P)
      CallBack = function(text) error("host trouble: " .. text) end
      return ImageStitching(P.m1, P.m2)
    end,
    statuses = {},
    absent = {"host trouble"},
  },
}
