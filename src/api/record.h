// Records <-> JSON from one field list per record.
//
// A record declares its fields once, in declaration order, with
//   template <typename V> void describe(V& v, Rec& r) { v("key", r.field); ... }
// and gets a lenient reader (unknown keys ignored, keys matched without regard
// to case, null or absent leaves a field as it was) and a writer that follows
// the output rules (fields in declaration order, map keys sorted).
//
// The field's type says how it is written: a plain field is always written,
// std::optional is left out when empty, Nullable is written as null when
// empty.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/wire.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace corv::api {

// A value the service may send as null; written as null when empty.
template <typename T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

// A JSON value kept undecoded: its compact text, "" when there was none.
// Only valid JSON text gets in.
class RawJSON {
 public:
  RawJSON() = default;
  static RawJSON of(const Json& value) { return RawJSON(value.dump()); }
  static base::Result<RawJSON> parse(std::string_view text);
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool isNull() const { return text_ == "null"; }
  // The value, or null when empty.
  Json value() const;
  bool operator==(const RawJSON&) const = default;

 private:
  explicit RawJSON(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Binary data carried as standard base64 with padding.
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsOptional<Nullable<T>> : std::true_type {};
template <typename T>
struct IsNullable : std::false_type {};
template <typename T>
struct IsNullable<Nullable<T>> : std::true_type {};

std::unexpected<base::Error> wrongType(std::string_view key, std::string_view want);
base::Status readTime(const Json& v, std::string_view key, base::Time& out);
base::Status readInt(const Json& v, std::string_view key, std::int64_t& out);

template <typename T>
base::Status readValue(const Json& v, std::string_view key, T& out);

struct Reader {
  const Json& obj;
  base::Status status{};
  template <typename T>
  void operator()(std::string_view key, T& field) {
    if (!status) return;
    const Json* v = member(obj, key);
    if (v == nullptr) return;
    if (v->is_null() && !IsOptional<T>::value && !std::is_same_v<T, RawJSON>) return;
    status = readValue(*v, key, field);
  }
};

template <typename T>
base::Status readValue(const Json& v, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrongType(key, "a string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return readInt(v, key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrongType(key, "a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return readTime(v, key, out);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out = RawJSON::of(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!v.is_string()) return wrongType(key, "base64 text");
    auto data = base::base64Decode(v.get<std::string>());
    if (!data) return wrongType(key, "standard base64");
    out.data = std::move(*data);
  } else if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if (v.is_null()) {
      if constexpr (std::is_same_v<Inner, RawJSON>) {
        out = RawJSON::of(v);
      } else {
        out.reset();
      }
      return {};
    }
    Inner inner{};
    if (auto st = readValue(v, key, inner); !st) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) return {};
    if (!v.is_array()) return wrongType(key, "a list");
    T items;
    for (const auto& e : v) {
      typename T::value_type item{};
      if (!e.is_null()) {
        if (auto st = readValue(e, key, item); !st) return st;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) return {};
    if (!v.is_object()) return wrongType(key, "an object");
    T items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      if (auto st = readValue(*it, key, item); !st) return st;
      items.insert_or_assign(it.key(), std::move(item));
    }
    out = std::move(items);
  } else {
    if (!v.is_object()) return wrongType(key, "an object");
    Reader r{v};
    describe(r, out);
    return r.status;
  }
  return {};
}

template <typename T>
base::JSON writeValue(const T& v);

struct Writer {
  base::JSON obj = base::JSON::object();
  template <typename T>
  void operator()(std::string_view key, const T& field) {
    const std::string k(key);
    if constexpr (IsNullable<T>::value) {
      obj[k] = field ? writeValue(*field) : base::JSON(nullptr);
    } else if constexpr (IsOptional<T>::value) {
      if (field) obj[k] = writeValue(*field);
    } else {
      obj[k] = writeValue(field);
    }
  }
};

base::JSON writeRaw(const RawJSON& raw);

template <typename T>
base::JSON writeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, bool>) {
    return base::JSON(v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return base::JSON(base::formatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return writeRaw(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return base::JSON(base::base64Encode(v.data));
  } else if constexpr (IsOptional<T>::value) {
    return v ? writeValue(*v) : base::JSON(nullptr);
  } else if constexpr (IsVector<T>::value) {
    base::JSON a = base::JSON::array();
    for (const auto& e : v) a.push_back(writeValue(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    base::JSON o = base::JSON::object();  // std::map iterates in byte order
    for (const auto& [k, e] : v) o[k] = writeValue(e);
    return o;
  } else {
    Writer w;
    // describe only reads through the writer; the cast lets one field list
    // serve both directions.
    describe(w, const_cast<T&>(v));
    return std::move(w.obj);
  }
}

}  // namespace detail

// Reads a record from a parsed document.
template <typename R>
base::Result<R> decodeRecord(const Json& doc) {
  R r{};
  if (!doc.is_object()) return base::fail("json: cannot read a non-object into a record");
  detail::Reader reader{doc};
  describe(reader, r);
  if (!reader.status) return std::unexpected(reader.status.error());
  return r;
}

// Parses text, refusing nesting deeper than base::kMaxJSONDepth, and reads a
// record from it.
base::Result<Json> parseJSON(std::string_view text);
template <typename R>
base::Result<R> decodeRecordText(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  return decodeRecord<R>(*doc);
}

template <typename R>
base::JSON toJSON(const R& r) {
  return detail::writeValue(r);
}

// The record as compact JSON text, by the output rules.
template <typename R>
base::Result<std::string> encodeRecord(const R& r) {
  return base::encodeJSON(toJSON(r));
}

}  // namespace corv::api
