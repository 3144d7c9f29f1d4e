#pragma once

// Records of the peer file protocol "zr-files-v1": the controller's requests, the host's
// responses, and the path rule every operation applies to the paths it is given.
//
// Requests from a peer are decoded strictly (size cap, valid UTF-8, known keys only, nothing
// after the object); a frame that fails gets no answer at all. Responses are written with the
// background programs' JSON writer, every key but protocol, id and ok left out when empty.

#include "internal/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sessionfiles {

inline constexpr std::string_view kProtocol = "zr-files-v1";
// Frames above this are refused before parsing.
inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::int64_t kMaxRequestId = 1000000000;
// The largest file that can be read or written, and the largest chunk each way.
inline constexpr std::int64_t kMaxFileSize = 2147483648;
inline constexpr std::int64_t kMaxChunk = 32768;

struct Request
{
    std::string protocol;
    std::int64_t id = 0;
    std::string op;
    std::string path;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::string data; // raw bytes; Base64 on the wire
    std::string expected;
    std::string target;
    std::vector<std::string> paths;
    bool overwrite = false;
};

struct Entry
{
    std::string name;
    bool directory = false;
    std::int64_t size = 0;
    std::int64_t modified = 0; // Unix seconds
    bool hidden = false;
};

struct Location
{
    std::string id;
    std::string kind;
    std::string name;
    std::string path; // the folder's full host path; never sent
};

struct ClipboardFile
{
    std::string location;
    std::string path;
    std::string name;
    bool directory = false;
    std::int64_t size = 0;
};

// Entries written ahead in the response's own form, comma-separated: list writes each entry
// once to measure its page, and EncodeResponse copies these bytes instead of writing the entries
// again. Only used while it holds exactly the response's entries (count equal), so a response
// whose entries were changed afterwards is written from its entries.
struct EncodedEntries
{
    std::string text;
    std::size_t count = 0;
};

struct Response
{
    std::string protocol {kProtocol};
    std::int64_t id = 0;
    bool ok = false;
    std::string error;
    std::string path;
    std::vector<Entry> entries;
    bool truncated = false;
    std::string data; // raw bytes; Base64 on the wire
    std::int64_t size = 0;
    std::int64_t chunk = 0;
    std::string platform;
    std::vector<std::string> features;
    std::int64_t next = 0;
    std::vector<Location> locations;
    std::string root;
    std::string location;
    std::vector<ClipboardFile> clipboard;
    // Not a key: entries as already written (list), or empty.
    EncodedEntries encodedEntries;
};

// Decodes one peer frame. Errors: "invalid frame" (too large, invalid UTF-8, not one JSON object,
// an unknown key, a wrong type, a wrong protocol or an id out of range) and "trailing data"
// (anything but white space after the object). Keys match without regard to ASCII case; a
// repeated key keeps its last value; null leaves a field empty.
base::Result<Request> Decode(std::string_view text);

// The controller's side: a request as it goes on the wire (empty fields left out).
std::string EncodeRequest(const Request &request);
// The host's answer as it goes on the wire.
std::string EncodeResponse(const Response &response);
// The controller's side: reads a host's answer strictly (1 MiB cap, known keys only).
// Error: "invalid response".
base::Result<Response> DecodeResponse(std::string_view text);

// One directory entry as the response writes it.
void AppendEntry(std::string &out, const Entry &entry);
// The same after those written ahead (with the separator), counted.
void AppendEntry(EncodedEntries &out, const Entry &entry);

// Whether text is an acceptable location-relative path: 1 to 1024 bytes of UTF-8, "/"-separated
// and not rooted, no empty, "." or ".." element (the whole text "." names the location itself),
// no "\" or ":", no control character, and unless it is ".", no element ending in "." or " " and
// no reserved device name (CON, NUL, PRN, AUX, COM1-9, LPT1-9 before the first ".").
bool validPath(std::string_view text);

// Whether a listed entry is hidden: its name begins with ".".
bool hiddenEntry(std::string_view name);

// Valid UTF-8 without overlong forms or surrogates.
bool validUtf8(std::string_view text);

} // namespace sessionfiles
