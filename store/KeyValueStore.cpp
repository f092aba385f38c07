/*
 * Keeps settings as key/value text in memory and mirrors them to a file of "key=value" lines. Load
 * reads the whole file through aFile in 4096-byte chunks and hands each newline-ended piece to
 * ParseLine, which trims both sides; a missing file is created at once with a creation stamp. The
 * Add overloads store numbers as text and set modified_ only when a value changes. Save stamps
 * UPDATED_TIME when modified_ is set, writes each entry and clears the flag only on success. The
 * numeric getters parse the stored text on every call and fall back when it is empty or absent.
 */
#include "KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "Log.h"
#include "aFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

constexpr size_t kReadChunk = 4096;

struct FileCloser {
  // unique_ptr calls this only for a non-null pointer.
  void operator()(aFile* file) const { aFile_Close(&file); }
};
using FilePtr = std::unique_ptr<aFile, FileCloser>;

// The cast matters because isspace on a negative char, such as a byte of 0x80 or above, is
// undefined.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Trims blanks from the range [begin, end), so "  key \r\n" becomes "key".
std::string trimmed(const std::string& text, size_t begin, size_t end) {
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

const char* skip_blanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 16 marks any non-hex character, so callers stop at digit_value(c) < 16.
  return 16;
}

int32_t decimal_prefix(const std::string& value) {
  // strtoll takes an optional sign and leading digits and stops at the first other character:
  // "42abc" gives 42 and "abc" gives 0. Out-of-range values clamp, so "5000000000" gives
  // INT32_MAX.
  const long long parsed = strtoll(value.c_str(), nullptr, 10);
  if (parsed > INT32_MAX) return INT32_MAX;
  if (parsed < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(parsed);
}

uint32_t hex_prefix(const std::string& value) {
  const char* p = skip_blanks(value.c_str());
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t result = 0;
  // Each digit shifts in four bits, and unsigned wrap keeps only the last eight digits, so
  // "123456789" gives 0x23456789. Blanks are skipped only before the optional 0x.
  for (; digit_value(*p) < 16; ++p) result = result << 4 | static_cast<uint32_t>(digit_value(*p));
  return result;
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path) Load(path);
}

std::string KeyValueStore::TimeStamp() {
  const time_t now = time(nullptr);
  // ctime_r needs at least 26 bytes, and its text ends in a newline that is removed below.
  char text[32] = "";
  ctime_r(&now, text);
  std::string stamp(text);
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

void KeyValueStore::ParseLine(const std::string& line) {
  // Lines shorter than three characters, newline counted, are skipped, so "a\n" is ignored but
  // "a=\n" stores key "a" with an empty value. Only the first "=" splits, so "a=b=c" gives value
  // "b=c".
  if (line.size() < 3 || line[0] == '#') return;
  const size_t equals = line.find('=');
  if (equals == std::string::npos) {
    entries_[trimmed(line, 0, line.size())] = "";
    return;
  }
  entries_[trimmed(line, 0, equals)] = trimmed(line, equals + 1, line.size());
}

void KeyValueStore::Load(const std::string& path) {
  aErr error = aErrNone;
  FilePtr file(aFile_Open(path.c_str(), aFileModeRead, &error));
  if (!file) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
             path.c_str(), errno);
    // The new file holds only CREATED_TIME; a failed write is only logged.
    Add(KEY_CREATED_TIME, TimeStamp());
    Save(path.c_str());
  }
  path_ = path;
  // modified_ is cleared here whether or not that creating Save succeeded.
  modified_ = false;
  if (!file) return;
  // Lines of any length: a long one (a long file path recorded) must not end
  // the load, or every key after it would be lost at the next save.
  std::string text;
  char buffer[kReadChunk];
  size_t count = 0;
  // Reading stops at the first error or zero-length read, and whatever was read is still parsed.
  while (aFile_Read(file.get(), buffer, sizeof buffer, &count) == aErrNone && count > 0)
    text.append(buffer, count);
  // Entries already held are kept, and lines read overwrite matching keys; a last line without a
  // newline is still parsed.
  for (size_t start = 0; start < text.size();) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string::npos ? text.size() : newline + 1;
    ParseLine(text.substr(start, end - start));
    start = end;
  }
}

bool KeyValueStore::Save(const char* path) {
  if (path) {
    path_ = path;
  } else if (path_.empty()) {
    path_ = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             path_.c_str());
  }
  // UPDATED_TIME goes through Add, so modified_ stays set until the write succeeds.
  if (modified_) Add(KEY_UPDATED_TIME, TimeStamp());
  std::string text;
  for (const auto& [key, value] : entries_) {
    // A key read from an indented "#" line, or an empty entry from a blank
    // line, would come back as a comment or a too-short line: a leading
    // blank, which loading skips, keeps them.
    if ((!key.empty() && key[0] == '#') || (key.empty() && value.empty())) text += ' ';
    text += key + "=" + value + "\n";
  }
  int system_error = 0;
  // On failure modified_ stays set, so a later Save stamps the time again.
  if (aFile_ReplaceContents(path_.c_str(), text.data(), text.size(), &system_error) != aErrNone) {
    Log::log(DEBUG_Attributes,
             "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             path_.c_str(), system_error);
    return false;
  }
  modified_ = false;
  return true;
}

const std::string* KeyValueStore::operator[](const std::string& key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

// A missing key read through the numeric getters is left stored with an empty value, which the
// next Save writes as "key=".
const std::string* KeyValueStore::NonEmptyValue(const std::string& key) {
  const std::string& value = entries_[key];  // inserts an empty value, as a lookup here does
  return value.empty() ? nullptr : &value;
}

int32_t KeyValueStore::GetInt(const std::string& key, int32_t fallback) {
  const std::string* value = NonEmptyValue(key);
  return value ? decimal_prefix(*value) : fallback;
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t fallback) {
  const std::string* value = NonEmptyValue(key);
  return value ? hex_prefix(*value) : fallback;
}

bool KeyValueStore::GetBOOL(const std::string& key, bool fallback) {
  const std::string* value = NonEmptyValue(key);
  // "yes" parses as 0 and gives false; any nonzero leading number such as "2" gives true.
  return value ? decimal_prefix(*value) != 0 : fallback;
}

double KeyValueStore::GetDouble(const std::string& key, double fallback) {
  const std::string* value = NonEmptyValue(key);
  // Text with no leading number gives 0.0.
  return value ? strtod(value->c_str(), nullptr) : fallback;
}

std::string KeyValueStore::GetString(const std::string& key, const char* fallback) const {
  // The const lookup never adds an entry, and a stored empty value returns "" rather than the
  // fallback.
  const std::string* value = (*this)[key];
  if (value) return *value;
  return fallback ? fallback : "";
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
  std::string& current = entries_[key];
  // Storing the same value again leaves modified_ as it was, so Save adds no new UPDATED_TIME for
  // it.
  if (current != value) modified_ = true;
  current = value;
  return true;
}

bool KeyValueStore::Add(const std::string& key, const char* value) {
  return Add(key, std::string(value ? value : ""));
}

bool KeyValueStore::Add(const std::string& key, int32_t value) {
  return Add(key, std::to_string(value));
}

bool KeyValueStore::Add(const std::string& key, double value) {
  char text[64];
  // "%f" keeps six decimals, so 1.5 is stored as "1.500000".
  snprintf(text, sizeof text, "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value) {
  char text[16];
  // 255 becomes "0x000000FF", which GetHex reads back through the 0x prefix.
  snprintf(text, sizeof text, "0x%08X", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  for (const auto& [key, value] : other.entries_) entries_[key] = value;
  // Marks a change whenever other has any entry, even if every value already matched.
  if (!other.entries_.empty()) modified_ = true;
  return true;
}

bool KeyValueStore::Clear() {
  entries_.clear();
  // Clearing marks a change even when nothing was stored.
  modified_ = true;
  return true;
}
