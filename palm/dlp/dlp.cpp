/*
 * Translates DLP requests and responses to and from message bytes, and looks up the names,
 * versions and error texts that go with them. Both directions share one argument format: encoding
 * picks the smallest header that holds an argument's length, and decoding walks the arguments in
 * order, checking each length against the bytes left before it copies the data. The decoders
 * return false with a reason in error, and their output may then be half written. One table,
 * ordered by function number, answers the questions about functions.
 */
#include "palm/dlp/dlp.h"

#include <cstdio>

#include "base/coding.h"
#include "base/hex_text.h"

namespace sormel::palm {
namespace {

// The bytes of the arguments in their message, headers included.
size_t ArgsSize(const std::vector<DlpArg>& args) {
  size_t size = 0;
  for (const DlpArg& arg : args) {
    // The length limits match those in AppendArgs: 255 bytes still take the tiny header, 256 need
    // the short one and 65536 the long one. The sum is used to reserve memory, so one that is too
    // small costs a reallocation, not correctness.
    const size_t length = arg.data.size();
    size += length + (length <= 0xFF     ? kDlpTinyArgHeaderSize
                      : length <= 0xFFFF ? kDlpShortArgHeaderSize
                                         : kDlpLongArgHeaderSize);
  }
  return size;
}

void AppendArgs(const std::vector<DlpArg>& args, std::vector<uint8_t>* out) {
  for (const DlpArg& arg : args) {
    // Masked because the form bits share this byte; an id reaching into them would change how the
    // header is read.
    const uint8_t id = arg.id & kDlpArgIdMask;
    const size_t size = arg.data.size();
    // Zeroed so that the second byte, which only the tiny form fills, goes out as 0 in the short
    // and long forms.
    uint8_t header[kDlpLongArgHeaderSize] = {};
    size_t headerSize;
    if (size <= 0xFF) {
      header[0] = id | kDlpArgTiny;
      header[1] = static_cast<uint8_t>(size);
      headerSize = kDlpTinyArgHeaderSize;
    } else if (size <= 0xFFFF) {
      header[0] = id | kDlpArgShort;
      WriteBe16(header + 2, static_cast<uint16_t>(size));
      headerSize = kDlpShortArgHeaderSize;
    } else {
      header[0] = id | kDlpArgLong;
      WriteBe32(header + 2, static_cast<uint32_t>(size));
      headerSize = kDlpLongArgHeaderSize;
    }
    out->insert(out->end(), header, header + headerSize);
    out->insert(out->end(), arg.data.begin(), arg.data.end());
  }
}

// Reads exactly count arguments from at, which must not lie beyond the end of the message; both
// callers check the header's size first. On success args holds count entries and the message is
// used up. On failure args can hold new entries beside ones from an earlier message, so it must
// not be used.
bool DecodeArgs(std::span<const uint8_t> message, size_t at, size_t count,
                std::vector<DlpArg>* args, std::string* error) {
  if (count > kDlpMaxArgs) {
    *error = std::to_string(count) + " arguments, more than the " + std::to_string(kDlpMaxArgs) +
             " a message may have";
    return false;
  }
  // The arguments already there are written over, so that a message read
  // into one read before takes no new memory for arguments no larger.
  if (args->size() > count) args->resize(count);
  args->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string which = "argument " + std::to_string(i + 1);
    // Never wraps, because at grows only by sizes already checked against left.
    const size_t left = message.size() - at;
    // The smallest header covers both bytes read next: the id and, in the tiny form, the length.
    if (left < kDlpTinyArgHeaderSize) {
      *error = which + " of " + std::to_string(count) + " is missing: the message ends at byte " +
               std::to_string(message.size());
      return false;
    }
    const uint8_t first = message[at];
    const uint8_t form = first & kDlpArgFormMask;
    const uint8_t id = first & kDlpArgIdMask;
    size_t headerSize;
    uint32_t size;
    if (form == kDlpArgTiny) {
      headerSize = kDlpTinyArgHeaderSize;
      size = message[at + 1];
    } else if (form == kDlpArgShort) {
      headerSize = kDlpShortArgHeaderSize;
      if (left < headerSize) {
        *error = which + ": the message ends inside its 4-byte header";
        return false;
      }
      size = ReadBe16(message.data() + at + 2);
    } else if (form == kDlpArgLong) {
      headerSize = kDlpLongArgHeaderSize;
      if (left < headerSize) {
        *error = which + ": the message ends inside its 6-byte header";
        return false;
      }
      size = ReadBe32(message.data() + at + 2);
    } else {
      *error = which + ": id byte " + HexByteText(uint8_t(first)) + " has both form bits set";
      return false;
    }
    if (id < kDlpFirstArgId) {
      *error = which + ": id " + HexByteText(uint8_t(id)) + " is below " +
               HexByteText(uint8_t(kDlpFirstArgId));
      return false;
    }
    // Compared with what is left rather than by adding to at, so an announced size near 4 GiB
    // cannot wrap the sum where size_t has 32 bits. With 10 bytes left and a 4-byte header, a size
    // of 6 passes and 7 is refused.
    if (size > left - headerSize) {
      *error = which + " (id " + HexByteText(uint8_t(id)) + ") announces " + std::to_string(size) +
               " bytes, only " + std::to_string(left - headerSize) + " follow";
      return false;
    }
    at += headerSize;
    // Entries kept from an earlier message are reused first, and assign then keeps their memory
    // where it is large enough; the vector grows only past them.
    DlpArg& arg = i < args->size() ? (*args)[i] : args->emplace_back();
    arg.id = id;
    arg.data.assign(message.begin() + static_cast<ptrdiff_t>(at),
                    message.begin() + static_cast<ptrdiff_t>(at + size));
    at += size;
  }
  // The count and the lengths must account for the whole message, so leftover bytes are an error
  // and not ignored. A message with no arguments passes only when it is nothing but its header.
  if (at != message.size()) {
    *error = std::to_string(message.size() - at) + " bytes after the last argument";
    return false;
  }
  return true;
}

// Each function's name and the first DLP version that has it, in the
// order of their numbers, which run without a gap.
struct FunctionEntry {
  DlpFunction function;
  const char* name;
  DlpVersion version;
};
constexpr FunctionEntry kFunctions[] = {
    {DlpFunction::kReadUserInfo, "ReadUserInfo", kDlp10},
    {DlpFunction::kWriteUserInfo, "WriteUserInfo", kDlp10},
    {DlpFunction::kReadSysInfo, "ReadSysInfo", kDlp10},
    {DlpFunction::kGetSysDateTime, "GetSysDateTime", kDlp10},
    {DlpFunction::kSetSysDateTime, "SetSysDateTime", kDlp10},
    {DlpFunction::kReadStorageInfo, "ReadStorageInfo", kDlp10},
    {DlpFunction::kReadDbList, "ReadDBList", kDlp10},
    {DlpFunction::kOpenDb, "OpenDB", kDlp10},
    {DlpFunction::kCreateDb, "CreateDB", kDlp10},
    {DlpFunction::kCloseDb, "CloseDB", kDlp10},
    {DlpFunction::kDeleteDb, "DeleteDB", kDlp10},
    {DlpFunction::kReadAppBlock, "ReadAppBlock", kDlp10},
    {DlpFunction::kWriteAppBlock, "WriteAppBlock", kDlp10},
    {DlpFunction::kReadSortBlock, "ReadSortBlock", kDlp10},
    {DlpFunction::kWriteSortBlock, "WriteSortBlock", kDlp10},
    {DlpFunction::kReadNextModifiedRecord, "ReadNextModifiedRec", kDlp10},
    {DlpFunction::kReadRecord, "ReadRecord", kDlp10},
    {DlpFunction::kWriteRecord, "WriteRecord", kDlp10},
    {DlpFunction::kDeleteRecord, "DeleteRecord", kDlp10},
    {DlpFunction::kReadResource, "ReadResource", kDlp10},
    {DlpFunction::kWriteResource, "WriteResource", kDlp10},
    {DlpFunction::kDeleteResource, "DeleteResource", kDlp10},
    {DlpFunction::kCleanUpDatabase, "CleanUpDatabase", kDlp10},
    {DlpFunction::kResetSyncFlags, "ResetSyncFlags", kDlp10},
    {DlpFunction::kCallApplication, "CallApplication", kDlp10},
    {DlpFunction::kResetSystem, "ResetSystem", kDlp10},
    {DlpFunction::kAddSyncLogEntry, "AddSyncLogEntry", kDlp10},
    {DlpFunction::kReadOpenDbInfo, "ReadOpenDBInfo", kDlp10},
    {DlpFunction::kMoveCategory, "MoveCategory", kDlp10},
    {DlpFunction::kProcessRpc, "ProcessRPC", kDlp10},
    {DlpFunction::kOpenConduit, "OpenConduit", kDlp10},
    {DlpFunction::kEndOfSync, "EndOfSync", kDlp10},
    {DlpFunction::kResetRecordIndex, "ResetRecordIndex", kDlp10},
    {DlpFunction::kReadRecordIdList, "ReadRecordIDList", kDlp10},
    {DlpFunction::kReadNextRecordInCategory, "ReadNextRecInCategory", kDlp11},
    {DlpFunction::kReadNextModifiedRecordInCategory, "ReadNextModifiedRecInCategory", kDlp11},
    {DlpFunction::kReadAppPreference, "ReadAppPreference", kDlp11},
    {DlpFunction::kWriteAppPreference, "WriteAppPreference", kDlp11},
    {DlpFunction::kReadNetSyncInfo, "ReadNetSyncInfo", kDlp11},
    {DlpFunction::kWriteNetSyncInfo, "WriteNetSyncInfo", kDlp11},
    {DlpFunction::kReadFeature, "ReadFeature", kDlp11},
    {DlpFunction::kFindDb, "FindDB", kDlp12},
    {DlpFunction::kSetDbInfo, "SetDBInfo", kDlp12},
    {DlpFunction::kLoopBackTest, "LoopBackTest", kDlp13},
    {DlpFunction::kExpSlotEnumerate, "ExpSlotEnumerate", kDlp13},
    {DlpFunction::kExpCardPresent, "ExpCardPresent", kDlp13},
    {DlpFunction::kExpCardInfo, "ExpCardInfo", kDlp13},
    {DlpFunction::kVfsCustomControl, "VFSCustomControl", kDlp13},
    {DlpFunction::kVfsGetDefaultDir, "VFSGetDefaultDir", kDlp13},
    {DlpFunction::kVfsImportDatabaseFromFile, "VFSImportDatabaseFromFile", kDlp13},
    {DlpFunction::kVfsExportDatabaseToFile, "VFSExportDatabaseToFile", kDlp13},
    {DlpFunction::kVfsFileCreate, "VFSFileCreate", kDlp13},
    {DlpFunction::kVfsFileOpen, "VFSFileOpen", kDlp13},
    {DlpFunction::kVfsFileClose, "VFSFileClose", kDlp13},
    {DlpFunction::kVfsFileWrite, "VFSFileWrite", kDlp13},
    {DlpFunction::kVfsFileRead, "VFSFileRead", kDlp13},
    {DlpFunction::kVfsFileDelete, "VFSFileDelete", kDlp13},
    {DlpFunction::kVfsFileRename, "VFSFileRename", kDlp13},
    {DlpFunction::kVfsFileEof, "VFSFileEOF", kDlp13},
    {DlpFunction::kVfsFileTell, "VFSFileTell", kDlp13},
    {DlpFunction::kVfsFileGetAttributes, "VFSFileGetAttributes", kDlp13},
    {DlpFunction::kVfsFileSetAttributes, "VFSFileSetAttributes", kDlp13},
    {DlpFunction::kVfsFileGetDate, "VFSFileGetDate", kDlp13},
    {DlpFunction::kVfsFileSetDate, "VFSFileSetDate", kDlp13},
    {DlpFunction::kVfsDirCreate, "VFSDirCreate", kDlp13},
    {DlpFunction::kVfsDirEntryEnumerate, "VFSDirEntryEnumerate", kDlp13},
    {DlpFunction::kVfsGetFile, "VFSGetFile", kDlp13},
    {DlpFunction::kVfsPutFile, "VFSPutFile", kDlp13},
    {DlpFunction::kVfsVolumeFormat, "VFSVolumeFormat", kDlp13},
    {DlpFunction::kVfsVolumeEnumerate, "VFSVolumeEnumerate", kDlp13},
    {DlpFunction::kVfsVolumeInfo, "VFSVolumeInfo", kDlp13},
    {DlpFunction::kVfsVolumeGetLabel, "VFSVolumeGetLabel", kDlp13},
    {DlpFunction::kVfsVolumeSetLabel, "VFSVolumeSetLabel", kDlp13},
    {DlpFunction::kVfsVolumeSize, "VFSVolumeSize", kDlp13},
    {DlpFunction::kVfsFileSeek, "VFSFileSeek", kDlp13},
    {DlpFunction::kVfsFileResize, "VFSFileResize", kDlp13},
    {DlpFunction::kVfsFileSize, "VFSFileSize", kDlp13},
    {DlpFunction::kExpSlotMediaType, "ExpSlotMediaType", kDlp14},
    {DlpFunction::kWriteResourceStream, "WriteResourceStream", kDlp14},
    {DlpFunction::kWriteRecordStream, "WriteRecordStream", kDlp14},
    {DlpFunction::kReadResourceStream, "ReadResourceStream", kDlp14},
    {DlpFunction::kReadRecordStream, "ReadRecordStream", kDlp14},
};
constexpr uint8_t kFirstFunction = static_cast<uint8_t>(kFunctions[0].function);
constexpr size_t kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

// EntryOf finds a row by subtracting the first number, so a missing, doubled or misplaced row
// would give functions the wrong name and version. The assertion on this check turns such a row
// into a compile error.
constexpr bool FunctionsRunWithoutGap() {
  for (size_t i = 0; i < kFunctionCount; ++i) {
    if (static_cast<size_t>(kFunctions[i].function) != kFirstFunction + i) return false;
  }
  return true;
}
static_assert(FunctionsRunWithoutGap());

// The function's entry, or nullptr for a number outside the table.
const FunctionEntry* EntryOf(uint8_t function) {
  // The second test compares the index with the number of rows, so the last row is accepted and
  // the next number is not.
  if (function < kFirstFunction || size_t{function} - kFirstFunction >= kFunctionCount) {
    return nullptr;
  }
  return &kFunctions[function - kFirstFunction];
}

}  // namespace

// A number below the table gets kDlp10 and one above it the version of the last row, here kDlp14,
// so a caller gets a version for any byte. DlpIsFunction tells whether the number is in the table.
DlpVersion DlpVersionOf(uint8_t function) {
  if (const FunctionEntry* entry = EntryOf(function)) return entry->version;
  // Numbers past the last function are taken for the latest version's.
  return function < kFirstFunction ? kDlp10 : kFunctions[kFunctionCount - 1].version;
}

bool DlpIsFunction(uint8_t function) {
  return EntryOf(function) != nullptr;
}

std::string DlpVersionText(DlpVersion version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// Returns text for any number, never null, so it can go straight into a message.
const char* DlpFunctionName(uint8_t function) {
  const FunctionEntry* entry = EntryOf(function);
  return entry != nullptr ? entry->name : "unknown";
}

std::string DlpErrorAnswerText(uint16_t error) {
  return "the handheld answered DLP error " + std::to_string(error) + " (" + DlpErrorText(error) +
         ")";
}

// The error number is the index, so the order is fixed: 5 gives "not found", and the entry for 14
// holds its place so that 15 still gives "read only". From 22 up the answer is "unknown error".
const char* DlpErrorText(uint16_t error) {
  static const char* const kTexts[] = {
      "no error",
      "system error",
      "illegal request",
      "out of memory",
      "invalid parameter",
      "not found",
      "no database open",
      "database open by someone else",
      "too many open databases",
      "already exists",
      "cannot open the database",
      "record deleted",
      "record busy",
      "not supported",
      "unused error 14",
      "read only",
      "not enough space",
      "limit exceeded",
      "sync cancelled",
      "bad argument wrapper",
      "argument missing",
      "bad argument size",
  };
  return error < sizeof kTexts / sizeof kTexts[0] ? kTexts[error] : "unknown error";
}

// Returns the first match if an id occurs twice, and nullptr if it does not occur. The pointer
// leads into args and is good only until that vector is changed or destroyed.
const DlpArg* FindArg(const std::vector<DlpArg>& args, uint8_t id) {
  for (const DlpArg& arg : args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

std::vector<uint8_t> EncodeDlpRequest(const DlpRequest& request) {
  std::vector<uint8_t> out;
  EncodeDlpRequest(request, &out);
  return out;
}

// Replaces what out held but keeps its memory, so a caller sending many requests can use one
// buffer. A request with one argument of 3 bytes takes 7: function, argument count, the 2-byte
// tiny header and the data.
void EncodeDlpRequest(const DlpRequest& request, std::vector<uint8_t>* out) {
  out->clear();
  out->reserve(kDlpRequestHeaderSize + ArgsSize(request.args));
  out->push_back(request.function);
  out->push_back(static_cast<uint8_t>(request.args.size()));
  AppendArgs(request.args, out);
}

std::vector<uint8_t> EncodeDlpResponse(const DlpResponse& response) {
  std::vector<uint8_t> out;
  out.reserve(kDlpResponseHeaderSize + ArgsSize(response.args));
  // Makes the header's bytes first so that its fields can be set by offset; the arguments are then
  // appended behind it.
  out.resize(kDlpResponseHeaderSize);
  out[kDlpFunctionOffset] = response.function | kDlpResponseFlag;
  out[kDlpArgCountOffset] = static_cast<uint8_t>(response.args.size());
  // High byte first: error 5 goes out as 00 05.
  WriteBe16(out.data() + kDlpErrorOffset, response.error);
  AppendArgs(response.args, &out);
  return out;
}

bool DecodeDlpRequest(std::span<const uint8_t> message, DlpRequest* out, std::string* error) {
  if (message.size() < kDlpRequestHeaderSize) {
    *error = "request of " + std::to_string(message.size()) + " bytes, shorter than its header";
    return false;
  }
  const uint8_t function = message[kDlpFunctionOffset];
  // A response handed to the request decoder is refused here rather than misread, since its header
  // also carries an error code.
  if (function & kDlpResponseFlag) {
    *error = "request function " + HexByteText(uint8_t(function)) + " has the response bit set";
    return false;
  }
  out->function = function;
  // DecodeArgs leaves the bare reason in error, and the request's function is then put in front of
  // it. By this point out already holds the new function.
  if (!DecodeArgs(message, kDlpRequestHeaderSize, message[kDlpArgCountOffset], &out->args, error)) {
    *error = "request " + HexByteText(uint8_t(function)) + ": " + *error;
    return false;
  }
  return true;
}

bool DecodeDlpResponse(std::span<const uint8_t> message, DlpResponse* out, std::string* error) {
  if (message.size() < kDlpResponseHeaderSize) {
    *error = "response of " + std::to_string(message.size()) + " bytes, shorter than its header";
    return false;
  }
  const uint8_t function = message[kDlpFunctionOffset];
  if (!(function & kDlpResponseFlag)) {
    *error = "response function " + HexByteText(uint8_t(function)) + " lacks the response bit";
    return false;
  }
  // The response bit is removed so that function can be compared with DlpFunction values, as
  // CheckResponseFunction does. The error texts here still show the byte with the bit.
  out->function = function & static_cast<uint8_t>(~kDlpResponseFlag);
  out->error = ReadBe16(message.data() + kDlpErrorOffset);
  if (!DecodeArgs(message, kDlpResponseHeaderSize, message[kDlpArgCountOffset], &out->args,
                  error)) {
    *error = "response " + HexByteText(uint8_t(function)) + ": " + *error;
    return false;
  }
  return true;
}

// Expects a decoded response, with the response bit already removed; error is written only on a
// mismatch.
bool CheckResponseFunction(const DlpResponse& response, DlpFunction function, std::string* error) {
  if (response.function == static_cast<uint8_t>(function)) return true;
  *error = "response to function " + HexByteText(uint8_t(response.function)) + ", expected " +
           HexByteText(static_cast<uint8_t>(function));
  return false;
}

}  // namespace sormel::palm
