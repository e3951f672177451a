// Every bound and naming rule of a patch and of the runs the server starts,
// defined here once: the patch file's parser, the run, the server and (through
// GET /api/session) its page all read them from here, and a test holds
// patch.schema.json to the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plughost {

// A run, from the command line or a patch file.
inline constexpr int64_t kMaxFrames = 2147483647;  // the module's sample clock is 32-bit
inline constexpr int32_t kMaxBlock = 1 << 20;       // frames per block
inline constexpr int64_t kMaxDelay = kMaxFrames;    // frames of a patch's delayed wire
inline constexpr double kMaxRate = 16777216.0;      // Hz: every rate up to here is exact in a float

// A patch file.
inline constexpr int kMaxNesting = 64;                       // arrays and objects deep (a patch needs three)
inline constexpr size_t kLargestPatch = size_t{16} << 20;     // bytes read of a patch file

// An instance's name: a letter or '_', then letters, digits and '_'. The
// pattern is the rule as a regular expression, for the schema and the page.
inline constexpr char kInstanceNamePattern[] = "^[A-Za-z_][A-Za-z0-9_]*$";
bool isInstanceName(std::string_view name);

// A run the server starts for its page, which states these caps.
inline constexpr int64_t kServedFrameCap = 20000000;   // frames
inline constexpr int64_t kServedSampleCap = 80000000;  // frames x recorded pins

// What one client may take of the server. The server holds at most
// kConnectionCap connections; each reads into a buffer of at most
// kReadBufferBytes (a request's line and headers, and each chunk-size line
// with its extensions and a chunked body's trailer, must fit in it) and keeps
// a body of at most kBodyCap, so that memory stays bounded whatever arrives.
inline constexpr size_t kHeaderCap = 16 * 1024;                     // a request's line and headers
inline constexpr size_t kBodyCap = 1024 * 1024;                     // a request's body: fits any real patch
inline constexpr size_t kReadBufferBytes = 32 * 1024;               // a connection's read buffer
inline constexpr size_t kRequestBytes = kHeaderCap + 2 * kBodyCap;  // a whole request, chunk framing included
inline constexpr int kRequestSeconds = 30;                          // from the start of a request's reading to its end
inline constexpr int kWriteSeconds = 10;                            // for a client to take each piece of an answer
inline constexpr size_t kAnswerPieceBytes = 64 * 1024;              // an answer is written in pieces of at most this
inline constexpr size_t kConnectionCap = 64;                        // at once; at the cap an idle one makes room
inline constexpr int64_t kViewColumns = 4096;                       // columns of one view of a run
inline constexpr int64_t kViewBytes = 8 << 20;                      // one view answer's JSON, its lanes' names apart
// The most one value of a view takes in its JSON ("-1.1754943508222875e-38,":
// a float's value printed as the double it is): a view of L lanes and C
// columns (four values each) or C exact frames (one each) stays within
// kViewBytes when 4 * L * C * kViewValueBytes does.
inline constexpr int64_t kViewValueBytes = 24;

// The content type of a file the server sends by its extension ("json",
// "csv", ...): one table for the page's files, a run's outputs and the API's
// answers, every text type in UTF-8. Unknown extensions are octet streams.
const char* contentTypeOf(std::string_view extension);

}  // namespace plughost
