/*
 * Builds a BirdWriter from a line-based text description. Each line is split into positional words
 * and key=value pairs, its first word chooses a writer call, and payload keys become bytes in the
 * order written. Directives are applied in file order, and any error is rethrown with its line
 * number.
 */
#include "BirdDescription.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = BirdWriter::Bytes;

// Base 0 lets stoul take 0x hex, leading-0 octal or decimal, so "0x8000" is 32768; trailing text
// or a value beyond 32 bits is rejected.
uint32_t number(const std::string& text) {
  size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 0);
  if (used != text.size() || value > UINT32_MAX) throw std::invalid_argument("bad number: " + text);
  return static_cast<uint32_t>(value);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "fill=FF:SIZE" and "pattern=HEX:SIZE" share the "what:size" shape.
std::pair<std::string, size_t> sized(const std::string& value) {
  // The last colon splits, so the size is what follows it: "0xFF:16" gives ("0xFF", 16).
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("missing :SIZE in " + value);
  return {value.substr(0, colon), number(value.substr(colon + 1))};
}

struct Line {
  std::vector<std::string> words;
  std::map<std::string, std::string> keys;
};

// Text from '#' on is dropped; a word with '=' becomes a key (a repeated key keeps its last
// value), and any other word is positional.
Line split(const std::string& text) {
  Line line;
  std::istringstream words(text.substr(0, text.find('#')));
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos)
      line.words.push_back(word);
    else
      line.keys[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return line;
}

// The payload parts of a line, in the order written.
Bytes payload(const std::string& text, const std::string& base) {
  Bytes out;
  std::istringstream words(text.substr(0, text.find('#')));
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    // Positional words are skipped here, and so are keys other than file, hex, fill and pattern.
    if (equals == std::string::npos) continue;
    const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
    Bytes part;
    if (key == "file") {
      // A relative path is taken from the description's base directory.
      part = read_file(value.front() == '/' ? value : base + "/" + value);
    } else if (key == "hex") {
      part = BirdWriter::FromHex(value);
    } else if (key == "fill") {
      const auto [byte, size] = sized(value);
      // "fill=0xFF:16" yields sixteen 0xFF bytes; parts join in line order, so "hex=01
      // fill=0xFF:2" gives 01 FF FF.
      part = Bytes(size, static_cast<uint8_t>(number(byte)));
    } else if (key == "pattern") {
      const auto [hex, size] = sized(value);
      part = BirdWriter::Pattern(BirdWriter::FromHex(hex), size);
    } else {
      continue;
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

uint8_t flags_of(const Line& line) {
  const auto flags = line.keys.find("flags");
  // Absent flags mean 0; a larger number keeps only its low 8 bits.
  return flags == line.keys.end() ? 0 : static_cast<uint8_t>(number(flags->second));
}

const std::string& key(const Line& line, const std::string& name) {
  const auto found = line.keys.find(name);
  if (found == line.keys.end()) throw std::invalid_argument("missing " + name + "=");
  return found->second;
}

// The count includes the directive itself: "loader 0x0 file=a.bin" has two words.
void need(const Line& line, size_t words) {
  if (line.words.size() != words) throw std::invalid_argument("wrong number of arguments");
}

void apply(BirdWriter& writer, const std::string& text, const std::string& base) {
  const Line line = split(text);
  // Blank and comment-only lines do nothing.
  if (line.words.empty()) return;
  const std::string& directive = line.words[0];
  if (directive == "loader" || directive == "firmware") {
    need(line, 2);
    const uint32_t address = number(line.words[1]);
    if (directive == "loader")
      writer.AddLoader(address, payload(text, base), flags_of(line));
    else
      writer.AddFirmware(address, payload(text, base), flags_of(line));
  } else if (directive == "info") {
    need(line, 1);
    // The serial is read as hexadecimal even without a 0x prefix.
    writer.AddInfo(key(line, "build"), key(line, "version"),
                   static_cast<uint32_t>(std::stoul(key(line, "serial"), nullptr, 16)),
                   key(line, "model"));
  } else if (directive == "serial-offsets") {
    need(line, 3);
    writer.AddSerialOffsets(number(line.words[1]), number(line.words[2]));
  } else if (directive == "loader-start") {
    need(line, 2);
    writer.AddLoaderStart(number(line.words[1]));
  } else if (directive == "block") {
    need(line, 2);
    writer.AddBlock(static_cast<uint8_t>(number(line.words[1])), flags_of(line), payload(text, base));
  } else if (directive == "lpc-vector-checksum") {
    need(line, 1);
    writer.SetLpcVectorChecksum();
  } else if (directive == "scramble") {
    need(line, 5);
    // The four positional numbers are passed as one braced list, in the order written.
    writer.ScrambleFor({number(line.words[1]), number(line.words[2]), number(line.words[3]), number(line.words[4])});
  } else if (directive == "count") {
    need(line, 2);
    writer.SetReportedCount(number(line.words[1]));
  } else if (directive == "trailing") {
    writer.SetTrailing(payload(text, base));
  } else if (directive == "version-bytes") {
    need(line, 3);
    writer.SetVersionBytes(static_cast<uint8_t>(number(line.words[1])),
                           static_cast<uint8_t>(number(line.words[2])));
  } else {
    throw std::invalid_argument("unknown directive " + directive);
  }
}

}  // namespace

BirdWriter ParseBirdDescription(std::istream& in, const std::string& base_directory) {
  BirdWriter writer;
  int number_of_line = 0;
  for (std::string text; std::getline(in, text);) {
    ++number_of_line;
    try {
      apply(writer, text, base_directory);
    } catch (const std::exception& e) {
      throw std::runtime_error("line " + std::to_string(number_of_line) + ": " + e.what());
    }
  }
  return writer;
}
