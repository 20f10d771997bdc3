/* Records the arguments the plug-in passes to the mathematics functions of
 * the C library, with glibc's results, for the comparison with the Windows
 * runtime (math_compare.cpp). Preloaded into a Linux run of stitch:
 *
 *   IS_MATH_RECORD=FILE LD_PRELOAD=libis_math_record.so stitch ...
 *
 * Each distinct call is written once, at exit, as a MathRecord (see
 * math_record.h). The functions are the ones the plug-in's shared library
 * takes from libm (nm -D); sqrt and sqrtf are computed inline by the
 * compiler on both systems (the one correctly rounded instruction) and
 * reach the library only for negative arguments. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/windows/math_record.h"

/* An open-addressing set of records, grown by doubling. */
static MathRecord* table = NULL;
static size_t capacity = 0;
static size_t used = 0;
static int broken = 0;

/* Every bit of v reaches the low bits, which pick the slot: float
 * arguments widened to double have 29 zero bits at the bottom. */
static uint64_t Mix(uint64_t h, uint64_t v) {
  h = (h ^ v) + 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

static uint64_t Hash(const MathRecord* r) {
  uint64_t a, b;
  memcpy(&a, &r->a, 8);
  memcpy(&b, &r->b, 8);
  return Mix(Mix(r->function, a), b);
}

static int SameCall(const MathRecord* x, const MathRecord* y) {
  return x->function == y->function && memcmp(&x->a, &y->a, 8) == 0 && memcmp(&x->b, &y->b, 8) == 0;
}

static void Insert(MathRecord* slots, size_t size, const MathRecord* r, size_t* count) {
  size_t i = (size_t)Hash(r) & (size - 1);
  while (slots[i].function != 0) {
    if (SameCall(&slots[i], r)) return;
    i = (i + 1) & (size - 1);
  }
  slots[i] = *r;
  ++*count;
}

static void Record(uint32_t function, double a, double b, double r1, double r2) {
  if (broken) return;
  if (used * 2 >= capacity) {
    size_t bigger = capacity ? capacity * 2 : (1u << 16);
    MathRecord* slots = calloc(bigger, sizeof *slots);
    if (!slots) {
      broken = 1;
      return;
    }
    size_t count = 0;
    for (size_t i = 0; i < capacity; ++i)
      if (table[i].function != 0) Insert(slots, bigger, &table[i], &count);
    free(table);
    table = slots;
    capacity = bigger;
    used = count;
  }
  MathRecord r;
  memset(&r, 0, sizeof r);
  r.function = function;
  r.a = a;
  r.b = b;
  r.result1 = r1;
  r.result2 = r2;
  Insert(table, capacity, &r, &used);
}

__attribute__((destructor)) static void WriteRecords(void) {
  const char* path = getenv("IS_MATH_RECORD");
  if (!path || !table) return;
  FILE* file = fopen(path, "ab");
  if (!file) return;
  for (size_t i = 0; i < capacity; ++i)
    if (table[i].function != 0) fwrite(&table[i], sizeof table[i], 1, file);
  fclose(file);
}

/* The C library's own function of that name. */
#define REAL(name)                        \
  static __typeof__(name)* real = NULL;   \
  if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

double exp(double x) {
  REAL(exp);
  double r = real(x);
  Record(kMathExp, x, 0, r, 0);
  return r;
}

double log(double x) {
  REAL(log);
  double r = real(x);
  Record(kMathLog, x, 0, r, 0);
  return r;
}

double atan2(double y, double x) {
  REAL(atan2);
  double r = real(y, x);
  Record(kMathAtan2, y, x, r, 0);
  return r;
}

/* sin and cos are recorded as one sincos call: the compiler merges the
 * two into sincos where it sees both. */
static void RealSinCos(double x, double* s, double* c) {
  REAL(sincos);
  real(x, s, c);
}

double sin(double x) {
  double s, c;
  RealSinCos(x, &s, &c);
  Record(kMathSinCos, x, 0, s, c);
  return s;
}

double cos(double x) {
  double s, c;
  RealSinCos(x, &s, &c);
  Record(kMathSinCos, x, 0, s, c);
  return c;
}

void sincos(double x, double* s, double* c) {
  RealSinCos(x, s, c);
  Record(kMathSinCos, x, 0, *s, *c);
}

double sqrt(double x) {
  REAL(sqrt);
  double r = real(x);
  Record(kMathSqrt, x, 0, r, 0);
  return r;
}

float sqrtf(float x) {
  REAL(sqrtf);
  float r = real(x);
  Record(kMathSqrtf, x, 0, r, 0);
  return r;
}

float powf(float x, float y) {
  REAL(powf);
  float r = real(x, y);
  Record(kMathPowf, x, y, r, 0);
  return r;
}

float fmodf(float x, float y) {
  REAL(fmodf);
  float r = real(x, y);
  Record(kMathFmodf, x, y, r, 0);
  return r;
}
