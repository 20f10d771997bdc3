// Offline check of features/rounded_maths.h against the library expressions
// it stands for (not run by the tests: it takes seconds to minutes):
// - ExpAsFloat on every one of the 2^32 float bit patterns;
// - Atan2PlusAsFloat(y, x, 2*pi as a float) on random pairs (uniform bit
//   patterns, mixed magnitudes, small integers and halves like gradients of
//   pixel values, zeros of both signs, subnormals, huge values) and on
//   structured pairs (|x| = |y|, one of them zero, powers of two).
// A mismatch is a bit difference of the returned floats. It also prints the
// approximations' worst error against an extended-precision reference, in
// units in the last place of the double result, and how often the library
// call was needed.
//
//   build/bin/verify_rounded_maths [atan2 pairs, default 400000000] [threads]
//
// The Windows build's runtime is checked with the same source, cross-built:
//   i686-w64-mingw32-g++-posix -std=c++17 -O2 -msse2 -mfpmath=sse
//     -ffp-contract=off -I. bench/verify_rounded_maths.cpp
//     features/rounded_maths.cpp -static -o verify_rounded_maths.exe
// and run under Wine.
#include <atomic>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "features/rounded_maths.h"

namespace {

float FloatFromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::uint32_t BitsOf(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Error of y against the reference, in ulps of double at y.
double UlpError(double y, long double reference) {
  int exponent;
  std::frexp(y, &exponent);
  const long double ulp = std::ldexp(1.0L, exponent - 53);
  return static_cast<double>(std::fabs(static_cast<long double>(y) - reference) / ulp);
}

struct Tally {
  std::uint64_t cases = 0, mismatches = 0, fastCases = 0, fallbacks = 0;
  double worstUlps = 0;
  std::uint64_t worstInput = 0;  // bits of the worst input (pair packed)
  void Add(const Tally& o) {
    cases += o.cases;
    mismatches += o.mismatches;
    fastCases += o.fastCases;
    fallbacks += o.fallbacks;
    if (o.worstUlps > worstUlps) {
      worstUlps = o.worstUlps;
      worstInput = o.worstInput;
    }
  }
};

std::mutex printMutex;

void ReportMismatch(const char* what, float y, float x, float got, float want) {
  std::lock_guard<std::mutex> lock(printMutex);
  std::printf("MISMATCH %s y=%a x=%a got %a want %a\n", what, y, x, got, want);
}

void CheckExp(std::uint64_t first, std::uint64_t end, Tally* tally) {
  using namespace rounded_maths_detail;
  for (std::uint64_t b = first; b < end; ++b) {
    const float x = FloatFromBits(static_cast<std::uint32_t>(b));
    const float got = ExpAsFloat(x);
    const float want = static_cast<float>(std::exp(static_cast<double>(x)));
    ++tally->cases;
    if (BitsOf(got) != BitsOf(want)) {
      ++tally->mismatches;
      if (tally->mismatches < 10) ReportMismatch("exp", 0, x, got, want);
    }
    if (ExpApproximates(x)) {
      const double y = ApproximateExp(x);
      float rounded;
      ++tally->fastCases;
      if (!RoundsToOneFloat(y, &rounded)) ++tally->fallbacks;
      const double e = UlpError(y, std::exp(static_cast<long double>(x)));
      if (e > tally->worstUlps) {
        tally->worstUlps = e;
        tally->worstInput = b;
      }
    }
  }
}

std::uint64_t SplitMix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One float of a mixed kind.
float RandomOperand(std::uint64_t* state) {
  const std::uint64_t r = SplitMix(state);
  const std::uint32_t low = static_cast<std::uint32_t>(r);
  const float sign = (r >> 63) ? -1.0f : 1.0f;
  switch ((r >> 32) % 8) {
    case 0:  // any bit pattern (NaN and infinities included)
      return FloatFromBits(low);
    case 1:  // a mantissa at any exponent of the normal range
    case 2:
      return sign * std::ldexp(1.0f + (low >> 9) * 0x1p-23f, static_cast<int>((r >> 40) % 252) - 125);
    case 3:  // differences of 8-bit values, halved, in [0, 1]
      return sign * static_cast<float>((low >> 8) % 511) / 255.0f * 0.5f;
    case 4:  // near one, like blurred levels' differences of similar size
      return sign * (0.25f + (low >> 8) * 0x1p-24f);
    case 5:  // zeros of either sign
      return sign * 0.0f;
    case 6:  // subnormals and tiny values
      return sign * FloatFromBits(low % 0x01000000u);
    default:  // huge values
      return sign * FloatFromBits(0x7e000000u + low % 0x00800000u);
  }
}

void CheckAtan2Pair(float y, float x, Tally* tally) {
  using namespace rounded_maths_detail;
  const double twoPi = 6.2831855f;
  const float got = Atan2PlusAsFloat(y, x, twoPi);
  const float want =
      static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)) + twoPi);
  ++tally->cases;
  if (BitsOf(got) != BitsOf(want)) {
    ++tally->mismatches;
    if (tally->mismatches < 10) ReportMismatch("atan2", y, x, got, want);
  }
  if (Atan2Approximates(y, x)) {
    const double sum = ApproximateAtan2(y, x) + twoPi;
    float rounded;
    ++tally->fastCases;
    if (!(SumApproximates(sum) && RoundsToOneFloat(sum, &rounded))) ++tally->fallbacks;
    const long double exact = std::atan2(static_cast<long double>(y), static_cast<long double>(x)) +
                              static_cast<long double>(twoPi);
    const double e = UlpError(sum, exact);
    if (e > tally->worstUlps) {
      tally->worstUlps = e;
      tally->worstInput = (static_cast<std::uint64_t>(BitsOf(y)) << 32) | BitsOf(x);
    }
  }
}

void CheckAtan2Random(std::uint64_t seed, std::uint64_t count, Tally* tally) {
  std::uint64_t state = seed;
  for (std::uint64_t i = 0; i < count; ++i) {
    const float y = RandomOperand(&state), x = RandomOperand(&state);
    CheckAtan2Pair(y, x, tally);
  }
}

// |x| = |y|, one operand zero, both powers of two, over a range of
// exponents and mantissas, with every sign.
void CheckAtan2Structured(Tally* tally) {
  const float signs[2] = {1.0f, -1.0f};
  std::uint64_t state = 12345;
  for (int e = -149; e <= 127; ++e)
    for (int i = 0; i < 64; ++i) {
      const float m = i == 0 ? 1.0f : 1.0f + (SplitMix(&state) >> 41) * 0x1p-23f;
      const float v = std::ldexp(m, e);
      for (float sy : signs)
        for (float sx : signs) {
          CheckAtan2Pair(sy * v, sx * v, tally);
          CheckAtan2Pair(sy * v, sx * 0.0f, tally);
          CheckAtan2Pair(sy * 0.0f, sx * v, tally);
          for (int f = -149; f <= 127; f += 3) CheckAtan2Pair(sy * v, sx * std::ldexp(1.0f, f), tally);
        }
    }
  for (float sy : signs)
    for (float sx : signs) CheckAtan2Pair(sy * 0.0f, sx * 0.0f, tally);
}

template <typename Work>
Tally RunOnThreads(int threads, Work work) {
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { work(t, &tallies[t]); });
  for (auto& thread : pool) thread.join();
  Tally total;
  for (const auto& tally : tallies) total.Add(tally);
  return total;
}

void Print(const char* what, const Tally& t) {
  std::printf("%s: %" PRIu64 " cases, %" PRIu64 " mismatches; approximated %" PRIu64
              ", library fallbacks %" PRIu64 " (1 in %.0f); worst error %.4f ulp (input bits %016" PRIx64
              ")\n",
              what, t.cases, t.mismatches, t.fastCases, t.fallbacks,
              t.fallbacks ? static_cast<double>(t.fastCases) / t.fallbacks : 0.0, t.worstUlps,
              t.worstInput);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000000ULL;
  int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;

  const std::uint64_t all = 1ULL << 32;
  const Tally exp = RunOnThreads(threads, [&](int t, Tally* tally) {
    // Interleaved chunks so that every thread gets a share of the costly ranges.
    const std::uint64_t chunk = 1 << 20;
    for (std::uint64_t c = static_cast<std::uint64_t>(t) * chunk; c < all; c += chunk * threads)
      CheckExp(c, c + chunk, tally);
  });
  Print("exp, every float", exp);
  // The arguments feature extraction gives it, [-6, 0]: bits 0x80000000 to
  // those of -6.
  const std::uint64_t minusSix = 0xc0c00000u;
  const Tally used = RunOnThreads(threads, [&](int t, Tally* tally) {
    const std::uint64_t span = minusSix + 1 - 0x80000000u;
    CheckExp(0x80000000u + span * t / threads, 0x80000000u + span * (t + 1) / threads, tally);
  });
  Print("exp, every float in [-6, 0]", used);

  Tally structured;
  CheckAtan2Structured(&structured);
  Print("atan2 + 2pi, structured pairs", structured);

  const Tally random = RunOnThreads(threads, [&](int t, Tally* tally) {
    const std::uint64_t share = pairs / threads + (static_cast<std::uint64_t>(t) < pairs % threads);
    CheckAtan2Random(0x5eed0000ULL + static_cast<std::uint64_t>(t) * 0x100000001ULL, share, tally);
  });
  Print("atan2 + 2pi, random pairs", random);
  return exp.mismatches + structured.mismatches + random.mismatches == 0 ? 0 : 1;
}
