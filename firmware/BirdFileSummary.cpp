/*
 * Builds a BirdFileSummary for one path by running checks from cheapest to costliest: is the path
 * a readable file, does it start with a BIRD header, and does it load in full through BirdFile.
 * The first check that fails sets the defect and returns at once, so every later field keeps its
 * default. After a load, read_contents copies the information fields, the declared block count and
 * one entry per parsed block. BirdBlockTypeName turns a block type byte into the name that is
 * shown.
 */
#include "BirdFileSummary.h"

#include <stdexcept>

#include "BirdFile.h"

namespace {

// Loader and firmware data begin with a 4-byte load address, which is not sent to the chip.
constexpr uint32_t kAddressSize = 4;

BirdFileSummary::Block summarise_block(const BirdBlock& block) {
  BirdFileSummary::Block summary{block.type, block.flags, block.address, block.length};
  // A firmware block of length 304 reports 300. Other types keep their whole length, for example
  // 64 for an info block.
  if (block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE)
    summary.size = block.length - kAddressSize;
  return summary;
}

void read_contents(const BirdFile& file, BirdFileSummary* summary) {
  summary->has_info = !file.FindBlocks(BirdFile::BLOCK_INFO).empty();
  summary->build = file.GetBuild();
  summary->version = file.GetVersion();
  summary->serial_number = file.GetSerialNumber();
  summary->model = file.GetModel();
  // The first content word is the block count the file claims, read big-endian. Content shorter
  // than 4 bytes gives 0 rather than a read past its end.
  summary->declared_block_count = file.Content() && file.ContentSize() >= 4 ? bird::GetInt(file.Content()) : 0;
  for (const BirdBlock& block : file.Blocks()) summary->blocks.push_back(summarise_block(block));
  if (file.HasSerialOffsets())
    summary->serial_offsets = BirdFileSummary::SerialOffsets{file.SerialNumberAddress(), file.DescriptorAddress()};
}

}  // namespace

BirdFileSummary SummariseBirdFile(const std::string& path) {
  BirdFileSummary summary;
  summary.path = path;
  if (const std::string reason = BirdFile::UnreadableReason(path); !reason.empty()) {
    summary.defect = "the file " + reason;
    return summary;
  }
  summary.header_valid = BirdFile::VerifyFile(path);
  if (!summary.header_valid) {
    summary.defect = "it has no BIRD header";
    return summary;
  }
  BirdFile file;
  // BirdFileTooLarge is caught before std::runtime_error, from which it derives, so an oversized
  // file is not reported as damaged.
  try {
    file = BirdFile(path);
  } catch (const BirdFileTooLarge&) {
    summary.defect = BirdFileTooLarge::Reason();
    return summary;
  } catch (const std::runtime_error&) {
    summary.defect = "its compressed content is cut short or damaged";
    return summary;
  }
  summary.loaded = true;
  summary.format_version = static_cast<uint16_t>(file.Version());
  read_contents(file, &summary);
  // A recovery image holds only a loader; either kind can go to a chip.
  const std::string firmware_defect = file.Defect();
  // Faults such as a cut block or a wrong count fail both checks and are reported as Defect words
  // them. Only the "no firmware" text is widened, and only when a loader is missing too.
  if (!firmware_defect.empty() && !file.LoaderDefect().empty())
    summary.defect = firmware_defect == "it holds no firmware" ? "it holds neither firmware nor a loader"
                                                               : firmware_defect;
  return summary;
}

const char* BirdBlockTypeName(uint8_t type) {
  switch (type) {
    case BirdFile::BLOCK_LOADER: return "loader";
    case BirdFile::BLOCK_FIRMWARE: return "firmware";
    case BirdFile::BLOCK_SERIAL_OFFSETS: return "serial offsets";
    case BirdFile::BLOCK_INFO: return "info";
    case BirdFile::BLOCK_LOADER_START: return "loader start";
    default: return "unknown";
  }
}
