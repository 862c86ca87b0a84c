#include "palm/dlp/dlp.h"

#include <cstdio>

#include "base/coding.h"

namespace sormel::palm {
namespace {

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

// The bytes of the arguments in their message, headers included.
size_t ArgsSize(const std::vector<DlpArg>& args) {
  size_t size = 0;
  for (const DlpArg& arg : args) {
    const size_t length = arg.data.size();
    size += length + (length <= 0xFF     ? kDlpTinyArgHeaderSize
                      : length <= 0xFFFF ? kDlpShortArgHeaderSize
                                         : kDlpLongArgHeaderSize);
  }
  return size;
}

void AppendArgs(const std::vector<DlpArg>& args, std::vector<uint8_t>* out) {
  for (const DlpArg& arg : args) {
    const uint8_t id = arg.id & kDlpArgIdMask;
    const size_t size = arg.data.size();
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
    const size_t left = message.size() - at;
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
      *error = which + ": id byte " + Hex2(first) + " has both form bits set";
      return false;
    }
    if (id < kDlpFirstArgId) {
      *error = which + ": id " + Hex2(id) + " is below " + Hex2(kDlpFirstArgId);
      return false;
    }
    if (size > left - headerSize) {
      *error = which + " (id " + Hex2(id) + ") announces " + std::to_string(size) +
               " bytes, only " + std::to_string(left - headerSize) + " follow";
      return false;
    }
    at += headerSize;
    DlpArg& arg = i < args->size() ? (*args)[i] : args->emplace_back();
    arg.id = id;
    arg.data.assign(message.begin() + static_cast<ptrdiff_t>(at),
                    message.begin() + static_cast<ptrdiff_t>(at + size));
    at += size;
  }
  if (at != message.size()) {
    *error = std::to_string(message.size() - at) + " bytes after the last argument";
    return false;
  }
  return true;
}

}  // namespace

DlpVersion DlpVersionOf(uint8_t function) {
  if (function >= static_cast<uint8_t>(DlpFunction::kExpSlotMediaType)) return kDlp14;
  if (function >= static_cast<uint8_t>(DlpFunction::kLoopBackTest)) return kDlp13;
  if (function >= static_cast<uint8_t>(DlpFunction::kFindDb)) return kDlp12;
  if (function >= static_cast<uint8_t>(DlpFunction::kReadNextRecordInCategory)) return kDlp11;
  return kDlp10;
}

std::string DlpVersionText(DlpVersion version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor);
}

const char* DlpFunctionName(uint8_t function) {
  switch (static_cast<DlpFunction>(function)) {
    case DlpFunction::kReadUserInfo:
      return "ReadUserInfo";
    case DlpFunction::kWriteUserInfo:
      return "WriteUserInfo";
    case DlpFunction::kReadSysInfo:
      return "ReadSysInfo";
    case DlpFunction::kGetSysDateTime:
      return "GetSysDateTime";
    case DlpFunction::kSetSysDateTime:
      return "SetSysDateTime";
    case DlpFunction::kReadStorageInfo:
      return "ReadStorageInfo";
    case DlpFunction::kReadDbList:
      return "ReadDBList";
    case DlpFunction::kOpenDb:
      return "OpenDB";
    case DlpFunction::kCreateDb:
      return "CreateDB";
    case DlpFunction::kCloseDb:
      return "CloseDB";
    case DlpFunction::kDeleteDb:
      return "DeleteDB";
    case DlpFunction::kReadAppBlock:
      return "ReadAppBlock";
    case DlpFunction::kWriteAppBlock:
      return "WriteAppBlock";
    case DlpFunction::kReadSortBlock:
      return "ReadSortBlock";
    case DlpFunction::kWriteSortBlock:
      return "WriteSortBlock";
    case DlpFunction::kReadNextModifiedRecord:
      return "ReadNextModifiedRec";
    case DlpFunction::kReadRecord:
      return "ReadRecord";
    case DlpFunction::kWriteRecord:
      return "WriteRecord";
    case DlpFunction::kDeleteRecord:
      return "DeleteRecord";
    case DlpFunction::kReadResource:
      return "ReadResource";
    case DlpFunction::kWriteResource:
      return "WriteResource";
    case DlpFunction::kDeleteResource:
      return "DeleteResource";
    case DlpFunction::kCleanUpDatabase:
      return "CleanUpDatabase";
    case DlpFunction::kResetSyncFlags:
      return "ResetSyncFlags";
    case DlpFunction::kCallApplication:
      return "CallApplication";
    case DlpFunction::kResetSystem:
      return "ResetSystem";
    case DlpFunction::kAddSyncLogEntry:
      return "AddSyncLogEntry";
    case DlpFunction::kReadOpenDbInfo:
      return "ReadOpenDBInfo";
    case DlpFunction::kMoveCategory:
      return "MoveCategory";
    case DlpFunction::kOpenConduit:
      return "OpenConduit";
    case DlpFunction::kEndOfSync:
      return "EndOfSync";
    case DlpFunction::kResetRecordIndex:
      return "ResetRecordIndex";
    case DlpFunction::kReadRecordIdList:
      return "ReadRecordIDList";
    case DlpFunction::kFindDb:
      return "FindDB";
    case DlpFunction::kProcessRpc:
      return "ProcessRPC";
    case DlpFunction::kReadNextRecordInCategory:
      return "ReadNextRecInCategory";
    case DlpFunction::kReadNextModifiedRecordInCategory:
      return "ReadNextModifiedRecInCategory";
    case DlpFunction::kReadAppPreference:
      return "ReadAppPreference";
    case DlpFunction::kWriteAppPreference:
      return "WriteAppPreference";
    case DlpFunction::kReadNetSyncInfo:
      return "ReadNetSyncInfo";
    case DlpFunction::kWriteNetSyncInfo:
      return "WriteNetSyncInfo";
    case DlpFunction::kReadFeature:
      return "ReadFeature";
    case DlpFunction::kSetDbInfo:
      return "SetDBInfo";
    case DlpFunction::kLoopBackTest:
      return "LoopBackTest";
    case DlpFunction::kExpSlotEnumerate:
      return "ExpSlotEnumerate";
    case DlpFunction::kExpCardPresent:
      return "ExpCardPresent";
    case DlpFunction::kExpCardInfo:
      return "ExpCardInfo";
    case DlpFunction::kVfsCustomControl:
      return "VFSCustomControl";
    case DlpFunction::kVfsGetDefaultDir:
      return "VFSGetDefaultDir";
    case DlpFunction::kVfsImportDatabaseFromFile:
      return "VFSImportDatabaseFromFile";
    case DlpFunction::kVfsExportDatabaseToFile:
      return "VFSExportDatabaseToFile";
    case DlpFunction::kVfsFileCreate:
      return "VFSFileCreate";
    case DlpFunction::kVfsFileOpen:
      return "VFSFileOpen";
    case DlpFunction::kVfsFileClose:
      return "VFSFileClose";
    case DlpFunction::kVfsFileWrite:
      return "VFSFileWrite";
    case DlpFunction::kVfsFileRead:
      return "VFSFileRead";
    case DlpFunction::kVfsFileDelete:
      return "VFSFileDelete";
    case DlpFunction::kVfsFileRename:
      return "VFSFileRename";
    case DlpFunction::kVfsFileEof:
      return "VFSFileEOF";
    case DlpFunction::kVfsFileTell:
      return "VFSFileTell";
    case DlpFunction::kVfsFileGetAttributes:
      return "VFSFileGetAttributes";
    case DlpFunction::kVfsFileSetAttributes:
      return "VFSFileSetAttributes";
    case DlpFunction::kVfsFileGetDate:
      return "VFSFileGetDate";
    case DlpFunction::kVfsFileSetDate:
      return "VFSFileSetDate";
    case DlpFunction::kVfsDirCreate:
      return "VFSDirCreate";
    case DlpFunction::kVfsDirEntryEnumerate:
      return "VFSDirEntryEnumerate";
    case DlpFunction::kVfsGetFile:
      return "VFSGetFile";
    case DlpFunction::kVfsPutFile:
      return "VFSPutFile";
    case DlpFunction::kVfsVolumeFormat:
      return "VFSVolumeFormat";
    case DlpFunction::kVfsVolumeEnumerate:
      return "VFSVolumeEnumerate";
    case DlpFunction::kVfsVolumeInfo:
      return "VFSVolumeInfo";
    case DlpFunction::kVfsVolumeGetLabel:
      return "VFSVolumeGetLabel";
    case DlpFunction::kVfsVolumeSetLabel:
      return "VFSVolumeSetLabel";
    case DlpFunction::kVfsVolumeSize:
      return "VFSVolumeSize";
    case DlpFunction::kVfsFileSeek:
      return "VFSFileSeek";
    case DlpFunction::kVfsFileResize:
      return "VFSFileResize";
    case DlpFunction::kVfsFileSize:
      return "VFSFileSize";
    case DlpFunction::kExpSlotMediaType:
      return "ExpSlotMediaType";
    case DlpFunction::kWriteResourceStream:
      return "WriteResourceStream";
    case DlpFunction::kWriteRecordStream:
      return "WriteRecordStream";
    case DlpFunction::kReadResourceStream:
      return "ReadResourceStream";
    case DlpFunction::kReadRecordStream:
      return "ReadRecordStream";
  }
  return "unknown";
}

std::string DlpErrorAnswerText(uint16_t error) {
  return "the handheld answered DLP error " + std::to_string(error) + " (" + DlpErrorText(error) +
         ")";
}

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
  out.resize(kDlpResponseHeaderSize);
  out[kDlpFunctionOffset] = response.function | kDlpResponseFlag;
  out[kDlpArgCountOffset] = static_cast<uint8_t>(response.args.size());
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
  if (function & kDlpResponseFlag) {
    *error = "request function " + Hex2(function) + " has the response bit set";
    return false;
  }
  out->function = function;
  if (!DecodeArgs(message, kDlpRequestHeaderSize, message[kDlpArgCountOffset], &out->args, error)) {
    *error = "request " + Hex2(function) + ": " + *error;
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
    *error = "response function " + Hex2(function) + " lacks the response bit";
    return false;
  }
  out->function = function & static_cast<uint8_t>(~kDlpResponseFlag);
  out->error = ReadBe16(message.data() + kDlpErrorOffset);
  if (!DecodeArgs(message, kDlpResponseHeaderSize, message[kDlpArgCountOffset], &out->args,
                  error)) {
    *error = "response " + Hex2(function) + ": " + *error;
    return false;
  }
  return true;
}

bool CheckResponseFunction(const DlpResponse& response, DlpFunction function, std::string* error) {
  if (response.function == static_cast<uint8_t>(function)) return true;
  *error = "response to function " + Hex2(response.function) + ", expected " +
           Hex2(static_cast<uint8_t>(function));
  return false;
}

}  // namespace sormel::palm
