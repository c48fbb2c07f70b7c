// One spelling of function signatures in log lines, whichever compiler built
// the engine. Log lines name the function they come from as the system's log
// is documented, `void* zest_memp::just_alloc(int32_t)`; compilers spell
// __PRETTY_FUNCTION__ their own way (one writes `const char *` and
// `(anonymous namespace)`, the other `const char*` and `{anonymous}`).
// ZEST_FUNC gives the documented spelling, computed while compiling: a log
// line pays nothing for it at run time.
#pragma once

#include <cstddef>

namespace zest_signature {

constexpr bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool starts_with(const char* s, size_t n, size_t at, const char* word) {
  size_t k = 0;
  for (; word[k] != '\0'; ++k) {
    if (at + k >= n || s[at + k] != word[k]) return false;
  }
  return true;
}

// The length of the word (identifier or keyword) starting at `at`.
constexpr size_t word_length(const char* s, size_t n, size_t at) {
  size_t k = at;
  while (k < n && is_word_char(s[k])) ++k;
  return k - at;
}

constexpr bool word_is(const char* s, size_t n, size_t at, const char* word) {
  size_t len = 0;
  while (word[len] != '\0') ++len;
  return word_length(s, n, at) == len && starts_with(s, n, at, word);
}

// Appends to `out` (when not null) at `*o`, counting either way.
constexpr void put(char* out, size_t* o, char c) {
  if (out) out[*o] = c;
  ++*o;
}

constexpr void put_text(char* out, size_t* o, const char* text) {
  for (size_t k = 0; text[k] != '\0'; ++k) put(out, o, text[k]);
}

// An integer type written as words ("unsigned long", "long long", "short")
// starting at `at`: writes the documented spelling ("long unsigned int",
// "long long int", "short int") and returns the input length it covers, or 0
// when the words there are no such type (plain "int", "unsigned int",
// "unsigned char" are spelt alike everywhere and stay as they are).
constexpr size_t integer_type(const char* s, size_t n, size_t at, char* out, size_t* o) {
  int longs = 0, shorts = 0, unsigned_ = 0, signed_ = 0, ints = 0, chars = 0;
  size_t end = at, k = at;
  while (k < n && is_word_char(s[k])) {
    if (word_is(s, n, k, "long")) {
      ++longs;
    } else if (word_is(s, n, k, "short")) {
      ++shorts;
    } else if (word_is(s, n, k, "unsigned")) {
      ++unsigned_;
    } else if (word_is(s, n, k, "signed")) {
      ++signed_;
    } else if (word_is(s, n, k, "int")) {
      ++ints;
    } else if (word_is(s, n, k, "char")) {
      ++chars;
    } else {
      break;
    }
    k += word_length(s, n, k);
    end = k;
    if (k + 1 < n && s[k] == ' ' && is_word_char(s[k + 1])) {
      ++k;
    } else {
      break;
    }
  }
  if (end == at || chars != 0 || (longs == 0 && shorts == 0)) return 0;
  put_text(out, o, shorts ? "short" : (longs == 2 ? "long long" : "long"));
  if (unsigned_) put_text(out, o, " unsigned");
  put_text(out, o, " int");
  return end - at;
}

// A template's value parameter: one compiler names its type ("int K = 3"),
// the other only its value ("K = 3"). Integers and truth values are taken to
// be int and bool, the types this code's templates take.
constexpr const char* value_type(const char* s, size_t n, size_t at) {
  const bool digit = at < n && s[at] >= '0' && s[at] <= '9';
  const bool negative = at + 1 < n && s[at] == '-' && s[at + 1] >= '0' && s[at + 1] <= '9';
  if (digit || negative) return "int ";
  if (word_is(s, n, at, "true") || word_is(s, n, at, "false")) return "bool ";
  return "";
}

// The respelling of a signature that is no lambda's (see respell).
constexpr size_t respell_plain(const char* s, size_t n, char* out) {
  size_t o = 0;
  // Inside "[with T = ...; U = ...]", the template arguments of a template's signature.
  bool template_args = false;
  int depth = 0;
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    if (starts_with(s, n, i, "(anonymous namespace)")) {
      put_text(out, &o, "{anonymous}");
      i += sizeof "(anonymous namespace)" - 1;
      continue;
    }
    if (!template_args && starts_with(s, n, i, " [") && !starts_with(s, n, i, " [with ")) {
      const size_t name = word_length(s, n, i + 2);
      if (name > 0 && starts_with(s, n, i + 2 + name, " = ")) {
        put_text(out, &o, " [with ");
        put_text(out, &o, value_type(s, n, i + 2 + name + 3));
        template_args = true;
        depth = 0;
        i += 2;
        continue;
      }
    }
    if (template_args) {
      if (c == '<' || c == '(' || c == '[') ++depth;
      if (c == '>' || c == ')') --depth;
      if (c == ']') {
        if (depth == 0) template_args = false;
        --depth;
      }
      if (depth == 0 && c == ',' && starts_with(s, n, i, ", ")) {
        const size_t name = word_length(s, n, i + 2);
        if (name > 0 && starts_with(s, n, i + 2 + name, " = ")) {
          put_text(out, &o, "; ");
          put_text(out, &o, value_type(s, n, i + 2 + name + 3));
          i += 2;
          continue;
        }
      }
    }
    if (c == ' ' && i + 1 < n && (s[i + 1] == '*' || s[i + 1] == '&')) {
      ++i;  // "char *" -> "char*", "_vtensor_ *> &" -> "_vtensor_*>&"
      continue;
    }
    if ((c == '*' || c == '&') && i + 1 < n && is_word_char(s[i + 1])) {
      put(out, &o, c);  // "char *const" -> "char* const"
      put(out, &o, ' ');
      ++i;
      continue;
    }
    if (is_word_char(c)) {
      const bool word_start = i == 0 || !is_word_char(s[i - 1]);
      const size_t covered = word_start ? integer_type(s, n, i, out, &o) : 0;
      if (covered > 0) {
        i += covered;
        continue;
      }
      // Copy the rest of the word so that its tail is never read as a word start.
      const size_t len = word_start ? word_length(s, n, i) : 1;
      for (size_t k = 0; k < len; ++k) put(out, &o, s[i + k]);
      i += len;
      continue;
    }
    put(out, &o, c);
    ++i;
  }
  return o;
}

// Writes the documented spelling of the signature `s` (n characters) into
// `out` when it is not null; returns its length either way. A lambda is named
// after the function that holds it, "f(int)::<lambda(float)>", where the other
// spelling is "auto f(int)::(anonymous class)::operator()(float) const".
constexpr size_t respell(const char* s, size_t n, char* out) {
  constexpr const char kLambda[] = "::(anonymous class)::operator()(";
  size_t at = n;
  for (size_t i = 0; i < n; ++i) {
    if (starts_with(s, n, i, kLambda)) at = i;
  }
  if (at == n) return respell_plain(s, n, out);
  // The holder starts after the lambda's return type: past the last space
  // before its own parameter list, and past a pointer or reference mark.
  size_t start = 0, depth = 0;
  for (size_t i = 0; i < at; ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>' && depth > 0) --depth;
    if (s[i] == '(' && depth == 0) break;
    if (s[i] == ' ' && depth == 0) start = i + 1;
  }
  while (start < at && (s[start] == '*' || s[start] == '&')) ++start;
  size_t params = at + sizeof kLambda - 2, end = params;
  for (size_t open = 0; end < n; ++end) {
    if (s[end] == '(') ++open;
    if (s[end] == ')' && --open == 0) break;
  }
  end = end < n ? end + 1 : n;
  size_t o = respell(s + start, at - start, out);
  put_text(out, &o, "::<lambda");
  o += respell_plain(s + params, end - params, out ? out + o : nullptr);
  put(out, &o, '>');
  return o;
}

template <size_t N>
struct text {
  char chars[N];
};

// The respelt signature of a string literal (or __PRETTY_FUNCTION__), N
// including its terminating NUL.
template <size_t N, size_t M>
constexpr text<N> respelt(const char (&s)[M]) {
  text<N> t{};
  respell(s, M - 1, t.chars);
  t.chars[N - 1] = '\0';
  return t;
}

template <size_t M>
constexpr size_t respelt_size(const char (&s)[M]) {
  return respell(s, M - 1, nullptr) + 1;
}

}  // namespace zest_signature

// The enclosing function's signature in the documented spelling, a constant
// the compiler builds once per site.
#define ZEST_FUNC                                                                                         \
  (__extension__({                                                                                        \
    static constexpr ::zest_signature::text<::zest_signature::respelt_size(__PRETTY_FUNCTION__)>          \
        zest_func_text_ = ::zest_signature::respelt<::zest_signature::respelt_size(__PRETTY_FUNCTION__)>( \
            __PRETTY_FUNCTION__);                                                                         \
    zest_func_text_.chars;                                                                                \
  }))
