#pragma once
// CoreFoundation values as the audio layer exchanges them: a text object, and a
// small ordered value tree (text, number, boolean, array, dictionary) for
// descriptions such as the one an aggregate device is created from.
// Dictionaries keep their insertion order so a description reads back exactly
// as it was built.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// A CFString as a property value. A text-valued property is read by passing a
// pointer to a CFString as the data and sizeof(CFString) as the size; the
// layer assigns `value` (UTF-8) and reports sizeof(CFString) as the size.
struct CFString {
  std::string value;
  friend bool operator==(const CFString&, const CFString&) = default;
};

struct CFValue;
using CFArray = std::vector<CFValue>;

// Ordered key/value list with unique text keys.
class CFDictionary {
 public:
  using Entry = std::pair<std::string, CFValue>;

  CFDictionary() = default;
  CFDictionary(std::initializer_list<Entry> entries);

  // Appends, or replaces the value of an existing key in place.
  void set(std::string key, CFValue value);
  const CFValue* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // Defined below CFValue: clang needs the element type complete here.
  std::size_t size() const;
  bool empty() const;

  friend bool operator==(const CFDictionary&, const CFDictionary&);

 private:
  std::vector<Entry> entries_;
};

struct CFValue {
  // CFNumber keeps integers and floating-point numbers apart.
  using Storage = std::variant<std::string, std::int64_t, double, bool, CFArray, CFDictionary>;
  Storage v;

  CFValue() : v(std::string()) {}
  CFValue(std::string s) : v(std::move(s)) {}
  CFValue(const char* s) : v(std::string(s)) {}
  CFValue(bool b) : v(b) {}
  CFValue(std::int64_t n) : v(n) {}
  CFValue(int n) : v(std::int64_t(n)) {}
  CFValue(std::uint32_t n) : v(std::int64_t(n)) {}
  CFValue(double d) : v(d) {}
  CFValue(CFArray a) : v(std::move(a)) {}
  CFValue(CFDictionary d) : v(std::move(d)) {}

  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_integer() const { return std::holds_alternative<std::int64_t>(v); }
  bool is_real() const { return std::holds_alternative<double>(v); }
  bool is_array() const { return std::holds_alternative<CFArray>(v); }
  bool is_dictionary() const { return std::holds_alternative<CFDictionary>(v); }

  // nullptr when the value holds another type.
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v); }
  const double* as_real() const { return std::get_if<double>(&v); }
  const CFArray* as_array() const { return std::get_if<CFArray>(&v); }
  const CFDictionary* as_dictionary() const { return std::get_if<CFDictionary>(&v); }

  friend bool operator==(const CFValue& a, const CFValue& b) { return a.v == b.v; }
};

inline CFDictionary::CFDictionary(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

inline void CFDictionary::set(std::string key, CFValue value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

inline const CFValue* CFDictionary::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

inline std::size_t CFDictionary::size() const { return entries_.size(); }
inline bool CFDictionary::empty() const { return entries_.empty(); }

inline bool operator==(const CFDictionary& a, const CFDictionary& b) { return a.entries_ == b.entries_; }

// Published keys of an aggregate-device description and its sub-entries.
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr const char* kAudioAggregateDeviceClockDeviceKey = "clock";
inline constexpr const char* kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioSubDeviceUIDKey = "uid";
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";

}  // namespace platform
