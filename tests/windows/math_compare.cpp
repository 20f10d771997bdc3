// Compares the Windows runtime's mathematics functions with glibc's on the
// calls the job really makes: reads the records of math_record.c (taken
// from a Linux run) and computes every call again with the functions the
// DLL is linked with. Prints, per function, how many distinct calls
// differ in the double result and how many still differ once rounded to
// float, which is what the job keeps of every one of these results, and
// the largest difference in units in the last place (of a double for the
// double functions, of a float for powf and fmodf).
//
//   math_compare RECORDS...
//
// Differences are reported, not failed: the mosaics are compared byte for
// byte elsewhere, and they are what a difference could change.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/windows/math_record.h"

extern "C" void sincos(double x, double* s, double* c);

namespace {

// Called through pointers, so that the compiler computes nothing itself.
double (*volatile gExp)(double) = ::exp;
double (*volatile gLog)(double) = ::log;
double (*volatile gAtan2)(double, double) = ::atan2;
double (*volatile gSqrt)(double) = ::sqrt;
void (*volatile gSinCos)(double, double*, double*) = ::sincos;
float (*volatile gSqrtf)(float) = ::sqrtf;
float (*volatile gPowf)(float, float) = ::powf;
float (*volatile gFmodf)(float, float) = ::fmodf;

struct Tally {
  const char* name;
  std::uint64_t calls = 0;
  std::uint64_t differ = 0;       // any bit of the result
  std::uint64_t differFloat = 0;  // after rounding to float
  std::uint64_t maxUlps = 0;
  MathRecord example{};
  double exampleLinux = 0;
  double exampleWindows = 0;
};

std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

std::uint32_t FloatBits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Distance in units in the last place between two finite doubles.
std::uint64_t Ulps(double a, double b) {
  auto key = [](double v) {
    const std::int64_t i = static_cast<std::int64_t>(Bits(v));
    return i < 0 ? INT64_MIN - i : i;
  };
  const std::int64_t x = key(a), y = key(b);
  return x > y ? static_cast<std::uint64_t>(x - y) : static_cast<std::uint64_t>(y - x);
}

// The same for two finite floats.
std::uint64_t FloatUlps(float a, float b) {
  auto key = [](float v) {
    const std::int32_t i = static_cast<std::int32_t>(FloatBits(v));
    return i < 0 ? static_cast<std::int64_t>(INT32_MIN) - i : static_cast<std::int64_t>(i);
  };
  const std::int64_t x = key(a), y = key(b);
  return static_cast<std::uint64_t>(x > y ? x - y : y - x);
}

// Float functions are measured in float ulps, double functions in double
// ulps.
void Compare(Tally* t, const MathRecord& r, double linux, double windows, bool isFloat) {
  std::uint64_t ulps;
  if (isFloat) {
    if (FloatBits(static_cast<float>(linux)) == FloatBits(static_cast<float>(windows))) return;
    ++t->differ;
    ++t->differFloat;
    ulps = FloatUlps(static_cast<float>(linux), static_cast<float>(windows));
  } else {
    if (Bits(linux) == Bits(windows)) return;
    ++t->differ;
    if (FloatBits(static_cast<float>(linux)) != FloatBits(static_cast<float>(windows))) ++t->differFloat;
    ulps = Ulps(linux, windows);
  }
  if (ulps > t->maxUlps || t->differ == 1) {
    t->maxUlps = ulps > t->maxUlps ? ulps : t->maxUlps;
    t->example = r;
    t->exampleLinux = linux;
    t->exampleWindows = windows;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: math_compare RECORDS...\n");
    return 2;
  }
  Tally tallies[kMathFunctionCount];
  const char* names[kMathFunctionCount] = {"",     "exp",   "log",  "atan2", "sin/cos",
                                           "sqrt", "sqrtf", "powf", "fmodf"};
  for (int f = 0; f < kMathFunctionCount; ++f) tallies[f].name = names[f];

  for (int i = 1; i < argc; ++i) {
    std::FILE* file = std::fopen(argv[i], "rb");
    if (!file) {
      std::fprintf(stderr, "math_compare: cannot read %s\n", argv[i]);
      return 2;
    }
    static MathRecord batch[1 << 14];
    std::size_t n;
    while ((n = std::fread(batch, sizeof batch[0], sizeof batch / sizeof batch[0], file)) > 0) {
      for (std::size_t k = 0; k < n; ++k) {
        const MathRecord& r = batch[k];
        if (r.function == 0 || r.function >= kMathFunctionCount) continue;
        Tally* t = &tallies[r.function];
        ++t->calls;
        switch (r.function) {
          case kMathExp: Compare(t, r, r.result1, gExp(r.a), false); break;
          case kMathLog: Compare(t, r, r.result1, gLog(r.a), false); break;
          case kMathAtan2: Compare(t, r, r.result1, gAtan2(r.a, r.b), false); break;
          case kMathSqrt: Compare(t, r, r.result1, gSqrt(r.a), false); break;
          case kMathSinCos: {
            double s = 0, c = 0;
            gSinCos(r.a, &s, &c);
            // One call, counted once: the worse of its two results.
            const bool sinDiffers = Bits(s) != Bits(r.result1);
            if (sinDiffers || Bits(c) == Bits(r.result2)) {
              Compare(t, r, r.result1, s, false);
            } else {
              Compare(t, r, r.result2, c, false);
            }
            break;
          }
          case kMathSqrtf:
            Compare(t, r, r.result1, gSqrtf(static_cast<float>(r.a)), true);
            break;
          case kMathPowf:
            Compare(t, r, r.result1, gPowf(static_cast<float>(r.a), static_cast<float>(r.b)), true);
            break;
          case kMathFmodf:
            Compare(t, r, r.result1, gFmodf(static_cast<float>(r.a), static_cast<float>(r.b)), true);
            break;
        }
      }
    }
    std::fclose(file);
  }

  std::printf("%-8s %12s %12s %10s %14s %8s\n", "function", "calls", "differ", "(%)",
              "differ as float", "max ulp");
  for (int f = 1; f < kMathFunctionCount; ++f) {
    const Tally& t = tallies[f];
    if (t.calls == 0) continue;
    std::printf("%-8s %12" PRIu64 " %12" PRIu64 " %9.4f%% %15" PRIu64 " %8" PRIu64 "\n", t.name,
                t.calls, t.differ, 100.0 * static_cast<double>(t.differ) / static_cast<double>(t.calls),
                t.differFloat, t.maxUlps);
  }
  for (int f = 1; f < kMathFunctionCount; ++f) {
    const Tally& t = tallies[f];
    if (t.differ == 0) continue;
    const bool binary = f == kMathAtan2 || f == kMathPowf || f == kMathFmodf;
    char arguments[80];
    if (binary) {
      std::snprintf(arguments, sizeof arguments, "%.17g, %.17g", t.example.a, t.example.b);
    } else {
      std::snprintf(arguments, sizeof arguments, "%.17g", t.example.a);
    }
    std::printf("  largest difference: %s(%s): glibc %.17g, Windows %.17g\n", t.name, arguments,
                t.exampleLinux, t.exampleWindows);
  }
  return 0;
}
