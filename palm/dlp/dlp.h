// Desktop Link Protocol (DLP) messages: the requests the desktop sends and
// the responses the handheld gives, each the payload of one NetSync packet.
//
// Request, every number big-endian:
//   0  function u8       below 0x80 (DlpFunction)
//   1  argument count u8
//   2  arguments
// Response:
//   0  function u8       the request's function | 0x80
//   1  argument count u8
//   2  error u16         kDlpErr*; a failed call answers with no arguments
//   4  arguments
// Argument, in one of three forms, the smallest that holds its length:
//   tiny   id u8 (top bits 00), length u8, data
//   short  id | 0x80, 0 u8, length u16, data
//   long   id | 0x40, 0 u8, length u32, data
// Argument ids (the low six bits) run from 0x20 up; where a call has
// several forms (ReadRecord by id or by index, CloseDB of one or all,
// FindDB by name, by handle or by type and creator) the id tells which.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sormel::palm {

inline constexpr size_t kDlpRequestHeaderSize = 2;
inline constexpr size_t kDlpResponseHeaderSize = 4;
inline constexpr size_t kDlpFunctionOffset = 0;
inline constexpr size_t kDlpArgCountOffset = 1;
inline constexpr size_t kDlpErrorOffset = 2;  // responses only
inline constexpr uint8_t kDlpResponseFlag = 0x80;

inline constexpr uint8_t kDlpArgFormMask = 0xC0;
inline constexpr uint8_t kDlpArgTiny = 0x00;
inline constexpr uint8_t kDlpArgShort = 0x80;
inline constexpr uint8_t kDlpArgLong = 0x40;
inline constexpr uint8_t kDlpArgIdMask = 0x3F;
inline constexpr uint8_t kDlpFirstArgId = 0x20;
inline constexpr size_t kDlpTinyArgHeaderSize = 2;
inline constexpr size_t kDlpShortArgHeaderSize = 4;
inline constexpr size_t kDlpLongArgHeaderSize = 6;
// Ids 0x20..0x3F: no message has more arguments than there are ids.
inline constexpr size_t kDlpMaxArgs = 32;

// The functions (the first byte of a request).
enum class DlpFunction : uint8_t {
  kReadUserInfo = 0x10,
  kWriteUserInfo = 0x11,
  kReadSysInfo = 0x12,
  kGetSysDateTime = 0x13,
  kSetSysDateTime = 0x14,
  kReadStorageInfo = 0x15,
  kReadDbList = 0x16,
  kOpenDb = 0x17,
  kCreateDb = 0x18,
  kCloseDb = 0x19,
  kDeleteDb = 0x1A,
  kReadAppBlock = 0x1B,
  kWriteAppBlock = 0x1C,
  kReadSortBlock = 0x1D,
  kWriteSortBlock = 0x1E,
  kReadNextModifiedRecord = 0x1F,
  kReadRecord = 0x20,
  kWriteRecord = 0x21,
  kDeleteRecord = 0x22,
  kReadResource = 0x23,
  kWriteResource = 0x24,
  kDeleteResource = 0x25,
  kCleanUpDatabase = 0x26,
  kResetSyncFlags = 0x27,
  kCallApplication = 0x28,
  kResetSystem = 0x29,
  kAddSyncLogEntry = 0x2A,
  kReadOpenDbInfo = 0x2B,
  kMoveCategory = 0x2C,
  kProcessRpc = 0x2D,
  kOpenConduit = 0x2E,
  kEndOfSync = 0x2F,
  kResetRecordIndex = 0x30,
  kReadRecordIdList = 0x31,
  // DLP 1.1 (Palm OS 2.0 and later).
  kReadNextRecordInCategory = 0x32,
  kReadNextModifiedRecordInCategory = 0x33,
  kReadAppPreference = 0x34,
  kWriteAppPreference = 0x35,
  kReadNetSyncInfo = 0x36,
  kWriteNetSyncInfo = 0x37,
  kReadFeature = 0x38,
  // DLP 1.2 (Palm OS 3.0 and later).
  kFindDb = 0x39,
  kSetDbInfo = 0x3A,
  // DLP 1.3 (Palm OS 4.0 and later): expansion slots and their file systems.
  kLoopBackTest = 0x3B,
  kExpSlotEnumerate = 0x3C,
  kExpCardPresent = 0x3D,
  kExpCardInfo = 0x3E,
  kVfsCustomControl = 0x3F,
  kVfsGetDefaultDir = 0x40,
  kVfsImportDatabaseFromFile = 0x41,
  kVfsExportDatabaseToFile = 0x42,
  kVfsFileCreate = 0x43,
  kVfsFileOpen = 0x44,
  kVfsFileClose = 0x45,
  kVfsFileWrite = 0x46,
  kVfsFileRead = 0x47,
  kVfsFileDelete = 0x48,
  kVfsFileRename = 0x49,
  kVfsFileEof = 0x4A,
  kVfsFileTell = 0x4B,
  kVfsFileGetAttributes = 0x4C,
  kVfsFileSetAttributes = 0x4D,
  kVfsFileGetDate = 0x4E,
  kVfsFileSetDate = 0x4F,
  kVfsDirCreate = 0x50,
  kVfsDirEntryEnumerate = 0x51,
  kVfsGetFile = 0x52,
  kVfsPutFile = 0x53,
  kVfsVolumeFormat = 0x54,
  kVfsVolumeEnumerate = 0x55,
  kVfsVolumeInfo = 0x56,
  kVfsVolumeGetLabel = 0x57,
  kVfsVolumeSetLabel = 0x58,
  kVfsVolumeSize = 0x59,
  kVfsFileSeek = 0x5A,
  kVfsFileResize = 0x5B,
  kVfsFileSize = 0x5C,
  // DLP 1.4 (Palm OS 5.2 and later).
  kExpSlotMediaType = 0x5D,
  kWriteResourceStream = 0x5E,
  kWriteRecordStream = 0x5F,
  kReadResourceStream = 0x60,
  kReadRecordStream = 0x61,
};

// The error word of a response.
inline constexpr uint16_t kDlpErrNone = 0;
inline constexpr uint16_t kDlpErrSystem = 1;
inline constexpr uint16_t kDlpErrIllegalRequest = 2;  // unknown function
inline constexpr uint16_t kDlpErrMemory = 3;
inline constexpr uint16_t kDlpErrParam = 4;
inline constexpr uint16_t kDlpErrNotFound = 5;
inline constexpr uint16_t kDlpErrNoneOpen = 6;
inline constexpr uint16_t kDlpErrAlreadyOpen = 7;  // open by someone else
inline constexpr uint16_t kDlpErrTooManyOpen = 8;
inline constexpr uint16_t kDlpErrAlreadyExists = 9;
inline constexpr uint16_t kDlpErrCantOpen = 10;
inline constexpr uint16_t kDlpErrRecordDeleted = 11;
inline constexpr uint16_t kDlpErrRecordBusy = 12;
inline constexpr uint16_t kDlpErrNotSupported = 13;  // not for this kind of database
inline constexpr uint16_t kDlpErrReadOnly = 15;
inline constexpr uint16_t kDlpErrNotEnoughSpace = 16;
inline constexpr uint16_t kDlpErrLimitExceeded = 17;
inline constexpr uint16_t kDlpErrCancelSync = 18;
inline constexpr uint16_t kDlpErrBadWrapper = 19;  // a malformed argument
inline constexpr uint16_t kDlpErrArgMissing = 20;
inline constexpr uint16_t kDlpErrArgSize = 21;

// A DLP version, as ReadSysInfo's second result gives it: 1.1 on Palm OS
// 2, 1.2 on 3.x, 1.3 on 4, 1.4 on 5.2 and later. A handheld that leaves
// that result out speaks DLP 1.0 (Palm OS 1).
struct DlpVersion {
  uint16_t major = 1;
  uint16_t minor = 0;
  auto operator<=>(const DlpVersion&) const = default;
};
inline constexpr DlpVersion kDlp10{1, 0};
inline constexpr DlpVersion kDlp11{1, 1};
inline constexpr DlpVersion kDlp12{1, 2};
inline constexpr DlpVersion kDlp13{1, 3};
inline constexpr DlpVersion kDlp14{1, 4};

// The first DLP version that has the function (the groups of DlpFunction
// above); kDlp10 for the functions of the first version and for numbers
// below them.
DlpVersion DlpVersionOf(uint8_t function);
// Whether a handheld that speaks `version` answers `function`.
inline bool DlpHas(DlpVersion version, DlpFunction function) {
  return DlpVersionOf(static_cast<uint8_t>(function)) <= version;
}
// Whether some DLP version has a function of that number.
bool DlpIsFunction(uint8_t function);
// Whether a refusal says the handheld lacks what was asked rather than
// that the request failed: "illegal request", Palm OS's answer to a
// function it does not know (one of a later DLP version), or "not
// supported", its answer to one it knows but cannot carry out there (a
// feature it lacks, the wrong kind of database). A desktop that falls back
// for an older or limited handheld takes the two alike.
inline bool DlpErrorIsLacking(uint16_t error) {
  return error == kDlpErrIllegalRequest || error == kDlpErrNotSupported;
}
// "1.2".
std::string DlpVersionText(DlpVersion version);

// The function's name as in the protocol ("ReadDBList"), or "unknown".
const char* DlpFunctionName(uint8_t function);

// What a desktop says of an answer with that error word: "the handheld
// answered DLP error 5 (not found)".
std::string DlpErrorAnswerText(uint16_t error);
// A short text for an error word ("not found", ...; "unknown error" past 21).
const char* DlpErrorText(uint16_t error);

struct DlpArg {
  uint8_t id = kDlpFirstArgId;  // without the form bits
  std::vector<uint8_t> data;
};

struct DlpRequest {
  uint8_t function = 0;
  std::vector<DlpArg> args;
};

struct DlpResponse {
  uint8_t function = 0;  // without kDlpResponseFlag
  uint16_t error = kDlpErrNone;
  std::vector<DlpArg> args;
};

// The argument with `id`, or nullptr.
const DlpArg* FindArg(const std::vector<DlpArg>& args, uint8_t id);

// Message images. An argument longer than 0xFFFF bytes takes the long form;
// a message that large does not fit a packet (kMaxFramePayload) but is
// built all the same.
std::vector<uint8_t> EncodeDlpRequest(const DlpRequest& request);
// The same into *out, over what was there (its memory is reused).
void EncodeDlpRequest(const DlpRequest& request, std::vector<uint8_t>* out);
std::vector<uint8_t> EncodeDlpResponse(const DlpResponse& response);

// Reads a message. Every argument header and length is checked against the
// bytes present before anything is taken; a function byte of the wrong
// kind (a request with the top bit set, a response without it), a count
// above kDlpMaxArgs, an argument id below 0x20, a form byte with both form
// bits set, an argument running past the end and bytes left after the last
// argument are errors. False, with *error saying what and where, e.g.
// "argument 2 (id 0x21) announces 300 bytes, only 12 follow"; *out is then
// unspecified.
bool DecodeDlpRequest(std::span<const uint8_t> message, DlpRequest* out, std::string* error);
bool DecodeDlpResponse(std::span<const uint8_t> message, DlpResponse* out, std::string* error);

// Whether a response answers `function`; otherwise false with *error
// ("response to function 0x18, expected 0x17").
bool CheckResponseFunction(const DlpResponse& response, DlpFunction function, std::string* error);

}  // namespace sormel::palm
