// Record declarations and the kinds of their fields.
//
// A record is declared once, as a Schema: its name in errors, its fields in order (key,
// member pointer, kind, optional default) and whether it refuses keys it does not declare.
// Reading (object or array form, from text or from a value tree) and writing (compact,
// pretty or value tree) all follow from that declaration.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_names.h"
#include "json_reader.h"
#include "json_writer.h"
#include "quenvor/datetime.h"
#include "quenvor/utf8_text.h"
#include "quenvor/uuid.h"

namespace quenvor::json::detail {

// A write that cannot fail except for a path that is not UTF-8.
using WriteStatus = ReaderStatus;

// The only error any kind in this header returns when writing: PathKind::write gives it for a path
// whose native text is not valid UTF-8, and the list, option and record kinds pass it up
// unchanged.
inline ReaderError path_not_utf8() { return custom("path contains invalid UTF-8 characters"); }

// ---- Kinds -------------------------------------------------------------------------------------

template <class T, std::uint64_t Max, const char* Name>
struct UnsignedKind {
  using type = T;
  // Max is handed to the reader as the bound and Name labels the type in its errors, so one
  // template serves every width; writing takes no bound and cannot fail.
  template <class R>
  static ReaderResult<T> read(R& r) {
    auto n = r.read_unsigned(Max, Name);
    if (!n) return err(std::move(n.error()));
    return static_cast<T>(*n);
  }
  template <class W>
  static WriteStatus write(W& w, const T& v) {
    w.unsigned_int(v);
    return {};
  }
};

// Named arrays with static storage, because a const char* template argument must point to an
// object with linkage, not to a string literal.
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
using U16 = UnsignedKind<std::uint16_t, std::numeric_limits<std::uint16_t>::max(), kU16>;
using U32 = UnsignedKind<std::uint32_t, std::numeric_limits<std::uint32_t>::max(), kU32>;
using U64 = UnsignedKind<std::uint64_t, std::numeric_limits<std::uint64_t>::max(), kU64>;
// Counts of memory-size type: 64 bits here, named "usize" in errors.
using Usize = UnsignedKind<std::uint64_t, std::numeric_limits<std::uint64_t>::max(), kUsize>;

struct BoolKind {
  using type = bool;
  template <class R>
  static ReaderResult<bool> read(R& r) {
    return r.read_bool();
  }
  template <class W>
  static WriteStatus write(W& w, bool v) {
    w.boolean(v);
    return {};
  }
};

struct TextKind {
  using type = std::string;
  template <class R>
  static ReaderResult<std::string> read(R& r) {
    // Any string is accepted as it is; "a string" is only the wording for what was expected when
    // the value is of another type.
    return r.read_str("a string", [](std::string s) -> ReaderResult<std::string> { return s; });
  }
  template <class W>
  static WriteStatus write(W& w, const std::string& v) {
    w.string(v);
    return {};
  }
};

struct PathKind {
  using type = std::filesystem::path;
  template <class R>
  static ReaderResult<type> read(R& r) {
    // The text becomes the path unchecked; the UTF-8 check is made only on writing, below.
    return r.read_str("path string",
                      [](std::string s) -> ReaderResult<type> { return type(std::move(s)); });
  }
  template <class W>
  static WriteStatus write(W& w, const type& v) {
    // On writing, a path whose native text is not valid UTF-8 is refused rather than written as
    // bytes that would not read back as the same string.
    const std::string& text = v.native();
    if (!is_valid_utf8(text)) return err(path_not_utf8());
    w.string(text);
    return {};
  }
};

struct UuidKind {
  using type = Uuid;
  template <class R>
  static ReaderResult<Uuid> read(R& r) {
    // A string that does not parse as a UUID is reported with the parser's own message after the
    // prefix.
    return r.read_str("a formatted UUID string", [](std::string s) -> ReaderResult<Uuid> {
      auto id = Uuid::parse(s);
      if (!id) return err(custom("UUID parsing failed: " + id.error().message()));
      return *id;
    });
  }
  template <class W>
  static WriteStatus write(W& w, const Uuid& v) {
    w.string(v.to_string());
    return {};
  }
};

struct DateTimeKind {
  using type = DateTime;
  template <class R>
  static ReaderResult<DateTime> read(R& r) {
    return r.read_str("an RFC 3339 formatted date and time string",
                      [](std::string s) -> ReaderResult<DateTime> {
                        auto t = DateTime::parse_rfc3339(s);
                        if (!t) return err(custom(t.error().message()));
                        return *t;
                      });
  }
  template <class W>
  static WriteStatus write(W& w, const DateTime& v) {
    w.string(v.to_rfc3339());
    return {};
  }
};

// Data-less enumerations: EnumNames<E>::names lists the variant names in declaration order.
template <class E>
struct EnumNames;

template <class E>
struct EnumKind {
  using type = E;
  template <class R>
  static ReaderResult<E> read(R& r) {
    // The reader gives the position of the matched name, and that position is cast to E; writing
    // indexes names by the enumerator's value. Both hold only for enumerators numbered 0, 1, 2… in
    // the order of names: with names {"a","b"}, reading "b" gives E(1).
    auto index = r.read_unit_enum(EnumNames<E>::names);
    if (!index) return err(std::move(index.error()));
    return static_cast<E>(*index);
  }
  template <class W>
  static WriteStatus write(W& w, E v) {
    w.string(EnumNames<E>::names[static_cast<std::size_t>(v)]);
    return {};
  }
};

template <class K>
struct OptionKind {
  using type = std::optional<typename K::type>;
  template <class R>
  static ReaderResult<type> read(R& r) {
    // Null becomes an empty optional; anything else is read with the inner kind K.
    return r.read_option([](auto& inner) { return K::read(inner); });
  }
  template <class W>
  static WriteStatus write(W& w, const type& v) {
    // An empty optional is written as null, so it reads back as empty.
    if (!v) {
      w.null();
      return {};
    }
    return K::write(w, *v);
  }
};

template <class K>
struct ListKind {
  using type = std::vector<typename K::type>;
  template <class R>
  static ReaderResult<type> read(R& r) {
    return r.read_seq([](auto& inner) { return K::read(inner); });
  }
  template <class W>
  static WriteStatus write(W& w, const type& v) {
    // The first item that fails to write ends the write and its status is returned.
    w.begin_array();
    for (const auto& item : v) {
      w.element();
      if (auto ok = K::write(w, item); !ok) return ok;
    }
    w.end_array();
    return {};
  }
};

// ---- Records -------------------------------------------------------------------------------

template <class Rec>
struct Schema;  // specialised once per record

// Declared ahead so that DefaultKind can name it for record members before it is defined.
template <class Rec>
struct RecordKind;

// The kind a member type reads and writes with, unless a field names another.
template <class T, class = void>
struct DefaultKind;
template <>
struct DefaultKind<std::uint16_t> {
  using type = U16;
};
template <>
struct DefaultKind<std::uint32_t> {
  using type = U32;
};
template <>
struct DefaultKind<std::uint64_t> {
  using type = U64;
};
template <>
struct DefaultKind<bool> {
  using type = BoolKind;
};
template <>
struct DefaultKind<std::string> {
  using type = TextKind;
};
template <>
struct DefaultKind<std::filesystem::path> {
  using type = PathKind;
};
template <>
struct DefaultKind<Uuid> {
  using type = UuidKind;
};
template <>
struct DefaultKind<DateTime> {
  using type = DateTimeKind;
};
// Every enumeration picks EnumKind, so it needs an EnumNames specialisation.
template <class E>
struct DefaultKind<E, std::enable_if_t<std::is_enum_v<E>>> {
  using type = EnumKind<E>;
};
// Kinds nest: std::optional<std::vector<std::uint32_t>> resolves to OptionKind<ListKind<U32>>.
template <class T>
struct DefaultKind<std::optional<T>> {
  using type = OptionKind<typename DefaultKind<T>::type>;
};
template <class T>
struct DefaultKind<std::vector<T>> {
  using type = ListKind<typename DefaultKind<T>::type>;
};
// Any type whose Schema has an expecting member is read and written as a nested record. Usize is
// never picked here; a field reaches it only through field_as.
template <class T>
struct DefaultKind<T, std::void_t<decltype(Schema<T>::expecting)>> {
  using type = RecordKind<T>;
};

template <class T>
using KindOf = typename DefaultKind<T>::type;

template <class Rec, class M, class K>
struct Field {
  using record = Rec;
  using member_type = M;
  using kind = K;
  // The key as it appears in the text, and the key looked up while reading.
  std::string_view name;
  M Rec::*member;
  M (*fallback)() = nullptr;  // the value of a missing key, when the field has one
  // Left out of what is written while it holds the fallback: a key added to a record later is
  // written only when it says something, so records that do not need it keep their form.
  bool omitted_at_fallback = false;
};

// The kind follows from the member type; a missing key takes no fallback.
template <class Rec, class M>
constexpr Field<Rec, M, KindOf<M>> field(std::string_view name, M Rec::*member) {
  return {name, member, nullptr};
}
// For a member whose kind differs from its type's default, such as a 64-bit count named Usize in
// errors.
template <class K, class Rec, class M>
constexpr Field<Rec, M, K> field_as(std::string_view name, M Rec::*member) {
  return {name, member, nullptr};
}
// Read as fallback() when the key is missing, yet always written.
template <class Rec, class M>
constexpr Field<Rec, M, KindOf<M>> field_or(std::string_view name, M Rec::*member,
                                            M (*fallback)()) {
  return {name, member, fallback};
}
// A key read as `fallback` when missing and written only when its value differs from it.
template <class Rec, class M>
constexpr Field<Rec, M, KindOf<M>> field_unless(std::string_view name, M Rec::*member,
                                                M (*fallback)()) {
  return {name, member, fallback, true};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Records whose every missing key takes the value of a default record (Config).
template <class Rec, class = void>
struct HasRecordDefaults : std::false_type {};
// Detected by a static defaults() in the record's Schema; such records ignore per-field fallbacks
// for missing keys.
template <class Rec>
struct HasRecordDefaults<Rec, std::void_t<decltype(Schema<Rec>::defaults())>> : std::true_type {};

template <class Rec>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<Rec>::fields)>>;
}

// Keys in declaration order, so a key's position here is its field's index in Schema::fields.
template <class Rec>
constexpr auto field_names() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      Schema<Rec>::fields);
}

// For expecting "X" and 3 fields this yields "X with 3 elements"; a single field gives "X with 1
// element".
template <class Rec>
std::string length_text() {
  const std::size_t n = field_count<Rec>();
  return std::string(Schema<Rec>::expecting) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Calls f(field, index_constant) for the field with runtime index i.
template <class Rec, class F>
void with_field(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == i ? (f(std::get<I>(Schema<Rec>::fields)), 0) : 0), ...);
  }
  (std::make_index_sequence<field_count<Rec>()>());
}

template <class Rec, class F>
void for_each_field(F&& f) {
  // Fields are visited in declaration order, the same order the index arrays and seen flags use.
  std::apply([&](const auto&... fld) { (f(fld), ...); }, Schema<Rec>::fields);
}

// Missing keys: optional fields become absent, defaults apply, anything else is refused.
template <class Rec>
ReaderResult<Rec> resolve_missing(Rec rec, const std::array<bool, field_count<Rec>()>& seen) {
  // Precedence for a missing key: the default record's value, then the field's fallback, then an
  // empty optional, else an error.
  std::optional<Rec> defaults;
  if constexpr (HasRecordDefaults<Rec>::value) defaults = Schema<Rec>::defaults();
  std::optional<ReaderError> failure;
  std::size_t index = 0;
  // index advances for every field, even those skipped, so i stays equal to the field's position
  // in seen.
  for_each_field<Rec>([&](const auto& fld) {
    const std::size_t i = index++;
    // After the first failure the remaining fields are left alone, so only the first missing key
    // is reported.
    if (failure || seen[i]) return;
    using M = typename std::remove_cvref_t<decltype(fld)>::member_type;
    if (defaults) {
      rec.*fld.member = (*defaults).*fld.member;
    } else if (fld.fallback) {
      rec.*fld.member = fld.fallback();
    } else if constexpr (IsOptional<M>::value) {
      rec.*fld.member = std::nullopt;
    } else {
      failure = missing_field(fld.name);
    }
  });
  if (failure) return err(std::move(*failure));
  return rec;
}

template <class Rec, class MapAccess>
ReaderResult<Rec> visit_record_map(MapAccess& map) {
  constexpr std::size_t N = field_count<Rec>();
  static constexpr auto names = field_names<Rec>();
  Rec rec{};
  std::array<bool, N> seen{};
  std::string key;
  for (;;) {
    auto more = map.next_key(key);
    if (!more) return err(std::move(more.error()));
    if (!*more) break;
    std::size_t index = N;
    // Keys are matched by a linear search over the declared names.
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) {
        index = i;
        break;
      }
    }
    if (index == N) {
      // A record that denies unknown keys fails on the first one; any other record skips its value
      // whatever it holds.
      if constexpr (Schema<Rec>::deny_unknown) {
        return err(custom(unknown_field(key, names)));
      } else {
        if (auto ok = map.skip_value(); !ok) return err(std::move(ok.error()));
        continue;
      }
    }
    // A key given twice is refused rather than letting the later value win.
    if (seen[index]) return err(duplicate_field(names[index]));
    std::optional<ReaderError> failure;
    with_field<Rec>(index, [&](const auto& fld) {
      using K = typename std::remove_cvref_t<decltype(fld)>::kind;
      auto value = map.next_value([](auto& r) { return K::read(r); });
      if (!value) {
        failure = std::move(value.error());
      } else {
        rec.*fld.member = std::move(*value);
      }
    });
    if (failure) return err(std::move(*failure));
    // A key is marked seen only after its value read, so a failing value never counts as present.
    seen[index] = true;
  }
  return resolve_missing<Rec>(std::move(rec), seen);
}

template <class Rec, class SeqAccess>
ReaderResult<Rec> visit_record_seq(SeqAccess& seq) {
  Rec rec{};
  std::optional<Rec> defaults;
  if constexpr (HasRecordDefaults<Rec>::value) defaults = Schema<Rec>::defaults();
  std::optional<ReaderError> failure;
  std::size_t index = 0;
  for_each_field<Rec>([&](const auto& fld) {
    const std::size_t i = index++;
    if (failure) return;
    using K = typename std::remove_cvref_t<decltype(fld)>::kind;
    // Presence is checked field by field; the first absent element ends the array for every field
    // after it.
    auto present = seq.next_present();
    if (!present) {
      failure = std::move(present.error());
      return;
    }
    // In array form an optional field without a fallback is not filled with an empty optional but
    // refused: a 3-field record given 2 elements fails with invalid_length(2, "… with 3 elements")
    // unless its third field has a fallback or the record has defaults.
    if (!*present) {
      if (defaults) {
        rec.*fld.member = (*defaults).*fld.member;
      } else if (fld.fallback) {
        rec.*fld.member = fld.fallback();
      } else {
        failure = invalid_length(i, length_text<Rec>());
      }
      return;
    }
    auto&& reader = seq.reader();
    auto value = K::read(reader);
    if (!value) {
      failure = std::move(value.error());
      return;
    }
    rec.*fld.member = std::move(*value);
  });
  if (failure) return err(std::move(*failure));
  return rec;
}

template <class Rec>
struct RecordKind {
  using type = Rec;
  template <class R>
  static ReaderResult<Rec> read(R& r) {
    // Both visitors are handed over, so one record reads from object form by key and from array
    // form by position.
    return r.template read_struct<Rec>(
        Schema<Rec>::expecting, [](auto& map) { return visit_record_map<Rec>(map); },
        [](auto& seq) { return visit_record_seq<Rec>(seq); });
  }
  template <class W>
  static WriteStatus write(W& w, const Rec& rec) {
    // Writing always uses object form, with keys in declaration order.
    w.begin_object();
    WriteStatus status;
    for_each_field<Rec>([&](const auto& fld) {
      if (!status) return;
      using K = typename std::remove_cvref_t<decltype(fld)>::kind;
      // Only field_unless sets omitted_at_fallback; such a key is left out while its value equals
      // fallback(), which calls for a member type with ==.
      if (fld.omitted_at_fallback && fld.fallback && rec.*fld.member == fld.fallback()) return;
      w.key(fld.name);
      status = K::write(w, rec.*fld.member);
    });
    // On failure the object is left open and the status returned; the caller decides what becomes
    // of the output.
    if (!status) return status;
    w.end_object();
    return {};
  }
};

}  // namespace quenvor::json::detail
