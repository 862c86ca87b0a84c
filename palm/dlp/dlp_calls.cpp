/*
 * Turns typed DLP requests and results into generic argument messages and back. Each type
 * describes its arguments once in a static Fields template, which is run over a Sizer and a Writer
 * to build a message and over a Reader to take one apart, so both directions share one layout.
 * Reading checks the function byte first, then a response's error word, and only then the fields.
 * The public templates are defined here, not in the header, so other sources can link only against
 * the types instantiated at the end.
 */
#include "palm/dlp/dlp_calls.h"

#include <span>
#include <string>
#include <vector>

#include "base/coding.h"
#include "base/hex_text.h"
#include "palm/dlp/dlp_field_io.h"

namespace sormel::palm {
namespace {

using dlp_internal::Reader;
using dlp_internal::Sizer;
using dlp_internal::Writer;

uint8_t Code(DlpFunction function) {
  return static_cast<uint8_t>(function);
}

// The functions a request or result type serves.
template <class T>
constexpr std::span<const DlpFunction> FunctionsOf() {
  // A type with several functions declares the array kFunctions. A lone kFunction is viewed in
  // place as a span of one, which stays valid because the member is static.
  if constexpr (requires { T::kFunctions; }) {
    return T::kFunctions;
  } else {
    return {&T::kFunction, 1};
  }
}

// The function of a value: its own where its type serves several.
template <class T>
DlpFunction FunctionOf(const T& value) {
  // A ReadBlockRequest set to kReadSortBlock therefore goes out as 0x1D, while a HandleCall, which
  // has no such member, takes its constant.
  if constexpr (requires { value.function; }) {
    return value.function;
  } else {
    return T::kFunction;
  }
}

// Whether `function` is one of `allowed`; otherwise *error names the first
// of them, adding "or the like" where the type read serves several
// functions (`alike`).
bool FunctionIs(uint8_t function, std::span<const DlpFunction> allowed, bool request, bool alike,
                std::string* error) {
  // The message below uses allowed[0], so the list must not be empty; FunctionsOf gives at least
  // one entry.
  for (DlpFunction f : allowed) {
    if (function == Code(f)) return true;
  }
  *error = std::string(request ? "request" : "response") + " of function " +
           HexByteText(uint8_t(function)) + " (" + DlpFunctionName(function) + "), expected " +
           DlpFunctionName(Code(allowed[0]));
  if (alike || allowed.size() > 1) *error += " or the like";
  return false;
}

// Writes the arguments of `value` into *args, over what was there.
template <class T>
void WriteArgs(const T& value, std::vector<DlpArg>* args) {
  // Fields runs twice over the same unchanged value, first to size the arguments and then to write
  // them. Both passes must take the same branches, such as CloseDB's choice between handle and
  // all.
  Sizer sizes;
  T::Fields(sizes, value);
  Writer out(sizes, args);
  T::Fields(out, value);
  out.Finish();
}

template <class T>
void WriteRequest(const T& request, DlpRequest* out) {
  out->function = Code(FunctionOf(request));
  WriteArgs(request, &out->args);
}

// The function comes from the caller, not from the result: a DbHandleResult left at kOpenDb still
// goes out as 0x18 when it answers a CreateDbRequest. The error word keeps its default,
// kDlpErrNone.
template <class T>
DlpResponse WriteResponse(DlpFunction function, const T& result) {
  DlpResponse out;
  out.function = Code(function);
  WriteArgs(result, &out.args);
  return out;
}

template <class T>
bool ReadRequest(const DlpRequest& message, T* out, std::string* error) {
  if (!FunctionIs(message.function, FunctionsOf<T>(), true, false, error)) return false;
  if constexpr (requires { out->function; }) {
    out->function = static_cast<DlpFunction>(message.function);
  }
  Reader in(message.args);
  T::Fields(in, *out);
  // Fields returns nothing, so only Finish tells whether the arguments were well formed; until it
  // gives true, *out may not be relied on.
  return in.Finish(message.function, true, error);
}

// Reads the result of a response of one of `allowed`. A result type that
// answers several functions says "or the like" of a response of another,
// even where one call's answer is read.
template <class T>
bool ReadResult(const DlpResponse& message, std::span<const DlpFunction> allowed, T* out,
                std::string* error) {
  // The size of `allowed` is not enough here: an OpenDbRequest allows only 0x17, though
  // DbHandleResult serves 0x17 and 0x18.
  constexpr bool kAlike = requires {
    T::kFunctions;
  };
  if (!FunctionIs(message.function, allowed, false, kAlike, error)) return false;
  // A failed call answers without arguments, so this comes before any field is read and leaves
  // *out untouched.
  if (message.error != kDlpErrNone) {
    *error = std::string(DlpFunctionName(message.function)) +
             " result: the call failed with error " + std::to_string(message.error) + " (" +
             DlpErrorText(message.error) + ")";
    return false;
  }
  if constexpr (requires { out->function; }) {
    out->function = static_cast<DlpFunction>(message.function);
  }
  Reader in(message.args);
  T::Fields(in, *out);
  return in.Finish(message.function, false, error);
}

}  // namespace

// Fills exactly eight bytes, which the caller must provide. The year is big-endian: 2001 (0x07D1)
// is stored as 07 D1.
void WriteDlpDateTime(uint8_t* at, const DlpDateTime& value) {
  WriteBe16(at, value.year);
  at[2] = value.month;
  at[3] = value.day;
  at[4] = value.hour;
  at[5] = value.minute;
  at[6] = value.second;
  at[7] = value.padding;
}

DlpDateTime ReadDlpDateTime(const uint8_t* at) {
  return DlpDateTime{ReadBe16(at), at[2], at[3], at[4], at[5], at[6], at[7]};
}

// The function is kept without kDlpResponseFlag, as DlpResponse requires, and the argument list
// stays empty.
DlpResponse BareResponse(DlpFunction function, uint16_t error) {
  DlpResponse out;
  out.function = Code(function);
  out.error = error;
  return out;
}

// ---- The typed path ----

template <class Request>
DlpRequest Encode(const Request& request) {
  DlpRequest out;
  WriteRequest(request, &out);
  return out;
}

template <class Request>
void Encode(const Request& request, DlpRequest* out) {
  WriteRequest(request, out);
}

template <class Request>
bool DecodeRequest(const DlpRequest& message, Request* out, std::string* error) {
  return ReadRequest(message, out, error);
}

template <class Request>
DlpResponse EncodeAnswer(const Request& request, const typename Request::Result& result) {
  // Only the request's function is used, so the answer to a ReadSortBlock request is marked
  // ReadSortBlock.
  return WriteResponse(FunctionOf(request), result);
}

template <class Request>
bool DecodeAnswer(const DlpResponse& message, typename Request::Result* out, std::string* error) {
  // No request value is at hand, so for a ReadBlockRequest either 0x1B or 0x1D is accepted, and
  // the result's function member records which came.
  return ReadResult(message, FunctionsOf<Request>(), out, error);
}

// Every request type, and the answer of each that has a Result.
#define SORMEL_DLP_REQUEST(Request)                           \
  template DlpRequest Encode<Request>(const Request&);        \
  template void Encode<Request>(const Request&, DlpRequest*); \
  template bool DecodeRequest<Request>(const DlpRequest&, Request*, std::string*);
// Includes the request instantiations, so a type is listed under one macro only; listing it under
// both would define them twice.
#define SORMEL_DLP_CALL(Request)                                                      \
  SORMEL_DLP_REQUEST(Request)                                                         \
  template DlpResponse EncodeAnswer<Request>(const Request&, const Request::Result&); \
  template bool DecodeAnswer<Request>(const DlpResponse&, Request::Result*, std::string*);

// HandleRequest has no Result, so it gets no answer conversions. A new request type needs a line
// in this list, or its callers will not link.
SORMEL_DLP_REQUEST(EmptyRequest)
SORMEL_DLP_REQUEST(HandleRequest)
SORMEL_DLP_CALL(ReadUserInfoRequest)
SORMEL_DLP_CALL(OpenConduitRequest)
SORMEL_DLP_CALL(ReadSysInfoRequest)
SORMEL_DLP_CALL(ReadDbListRequest)
SORMEL_DLP_CALL(OpenDbRequest)
SORMEL_DLP_CALL(CreateDbRequest)
SORMEL_DLP_CALL(CloseDbRequest)
SORMEL_DLP_CALL(DeleteDbRequest)
SORMEL_DLP_CALL(ReadBlockRequest)
SORMEL_DLP_CALL(WriteBlockRequest)
SORMEL_DLP_CALL(ReadRecordRequest)
SORMEL_DLP_CALL(WriteRecordRequest)
SORMEL_DLP_CALL(DeleteRecordRequest)
SORMEL_DLP_CALL(CleanUpDatabaseRequest)
SORMEL_DLP_CALL(ResetSyncFlagsRequest)
SORMEL_DLP_CALL(ReadOpenDbInfoRequest)
SORMEL_DLP_CALL(ReadNextModifiedRecordRequest)
SORMEL_DLP_CALL(AddSyncLogEntryRequest)
SORMEL_DLP_CALL(EndOfSyncRequest)
SORMEL_DLP_CALL(WriteUserInfoRequest)
SORMEL_DLP_CALL(GetSysDateTimeRequest)
SORMEL_DLP_CALL(SetSysDateTimeRequest)
SORMEL_DLP_CALL(ReadStorageInfoRequest)
SORMEL_DLP_CALL(ReadFeatureRequest)
SORMEL_DLP_CALL(ReadNetSyncInfoRequest)
SORMEL_DLP_CALL(ResetSystemRequest)
SORMEL_DLP_CALL(WriteNetSyncInfoRequest)
SORMEL_DLP_CALL(ReadAppPreferenceRequest)
SORMEL_DLP_CALL(WriteAppPreferenceRequest)
SORMEL_DLP_CALL(FindDbRequest)
SORMEL_DLP_CALL(SetDbInfoRequest)
SORMEL_DLP_CALL(ReadResourceRequest)
SORMEL_DLP_CALL(WriteResourceRequest)
SORMEL_DLP_CALL(DeleteResourceRequest)
SORMEL_DLP_CALL(ReadRecordIdListRequest)
SORMEL_DLP_CALL(ResetRecordIndexRequest)
SORMEL_DLP_CALL(MoveCategoryRequest)
SORMEL_DLP_CALL(ReadNextRecordInCategoryRequest)
SORMEL_DLP_CALL(ReadNextModifiedRecordInCategoryRequest)

#undef SORMEL_DLP_CALL
#undef SORMEL_DLP_REQUEST

}  // namespace sormel::palm
