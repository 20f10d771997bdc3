/* One recorded call of a mathematics function: the arguments (float
 * arguments widened exactly) and glibc's results, 40 bytes, little-endian,
 * the same layout for the Linux recorder and the Windows comparison. */
#ifndef IS_TESTS_WINDOWS_MATH_RECORD_H
#define IS_TESTS_WINDOWS_MATH_RECORD_H

#include <stdint.h>

enum MathFunction {
  kMathExp = 1,
  kMathLog = 2,
  kMathAtan2 = 3,   /* a = y, b = x */
  kMathSinCos = 4,  /* result1 = sin, result2 = cos */
  kMathSqrt = 5,
  kMathSqrtf = 6,
  kMathPowf = 7,
  kMathFmodf = 8,
  kMathFunctionCount = 9
};

typedef struct MathRecord {
  uint32_t function; /* a MathFunction; 0 marks an empty slot */
  uint32_t unused;
  double a;
  double b;
  double result1;
  double result2;
} MathRecord;

#endif
