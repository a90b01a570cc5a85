#include "text/number.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace palimbra::text {

namespace {

// The shortest round-trip digits of a finite double: value is
// 0.d[0]d[1]...d[nd-1] x 10^dp (so the decimal exponent of d[0] is dp - 1).
struct Decimal {
  char d[24];
  int nd = 0;
  int dp = 0;
  bool neg = false;
};

Decimal Shortest(double v) {
  // to_chars in scientific form with no precision gives the shortest digits
  // that round-trip, e.g. "-1.2345e+20"; re-read them into digits+exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  Decimal dec;
  const char* p = buf;
  const char* end = res.ptr;
  if (p < end && *p == '-') {
    dec.neg = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') dec.d[dec.nd++] = *p;
    ++p;
  }
  int exp = 0;
  bool exp_neg = false;
  if (p < end) ++p;  // 'e'
  if (p < end && (*p == '+' || *p == '-')) exp_neg = *p++ == '-';
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  dec.dp = (exp_neg ? -exp : exp) + 1;
  return dec;
}

void AppendExponent(std::string& out, const Decimal& dec, int min_exp_digits) {
  if (dec.neg) out.push_back('-');
  out.push_back(dec.d[0]);
  if (dec.nd > 1) {
    out.push_back('.');
    out.append(dec.d + 1, dec.nd - 1);
  }
  out.push_back('e');
  int exp = dec.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  char digits[4];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + exp % 10);
    exp /= 10;
  } while (exp > 0);
  for (int i = n; i < min_exp_digits; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

void AppendPlain(std::string& out, const Decimal& dec) {
  if (dec.neg) out.push_back('-');
  if (dec.dp > 0) {
    for (int i = 0; i < dec.dp; ++i) out.push_back(i < dec.nd ? dec.d[i] : '0');
  } else {
    out.push_back('0');
  }
  const int frac = dec.nd > dec.dp ? dec.nd - dec.dp : 0;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      const int j = dec.dp + i;
      out.push_back(j < 0 || j >= dec.nd ? '0' : dec.d[j]);
    }
  }
}

// Whole numbers below `limit` in magnitude (at most 2^53, so that every one
// is exact), written as the integer they are: their shortest round-trip
// digits are their own, padded with the zeros the plain form would add, so
// the text is the same as the general path gives, at a fraction of the cost.
// Long lists of such numbers are most of a large response.
bool appendWhole(std::string& out, double v, double limit) {
  if (!(std::fabs(v) < limit)) return false;
  const auto n = static_cast<int64_t>(v);
  if (static_cast<double>(n) != v) return false;
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), n);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
  return true;
}

}  // namespace

void AppendG(std::string& out, double v) {
  // Plain decimal holds up to 1e6; the zero keeps its sign below.
  if (v != 0 && appendWhole(out, v, 1e6)) return;
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  const Decimal dec = Shortest(v);
  const int exp = dec.dp - 1;
  if (exp < -4 || exp >= 6) {
    AppendExponent(out, dec, 2);
  } else {
    AppendPlain(out, dec);
  }
}

std::string FormatG(double v) {
  std::string out;
  AppendG(out, v);
  return out;
}

void AppendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // JSON number text has no negative zero; "-0" reads back as a different
  // literal in strict consumers and compares oddly in others.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  if (appendWhole(out, v, 9007199254740992.0)) return;
  const Decimal dec = Shortest(v);
  const double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    AppendExponent(out, dec, 1);
  } else {
    AppendPlain(out, dec);
  }
}

std::string FormatJSONNumber(double v) {
  std::string out;
  AppendJSONNumber(out, v);
  return out;
}

}  // namespace palimbra::text
