// Compiled by the WrongWayInclude tests with the flags of one library's own files: the first
// include is one that library may use, the second one it must not reach. The test passes only
// when the compiler stops at the second for not finding it. The header's other spelling (under
// its folder's name: "proto/tfplugin6.pb.h", "src/net/http.h") must be out of reach too: an
// include root one folder too high exposes it while the usual spelling still fails, and then the
// probe stops short of the second include, so the test fails.
#include TW_ALLOWED_HEADER
#if __has_include(TW_WRONG_WAY_OTHER_SPELLING)
#error "the wrong-way header is reachable under its other spelling"
#else
#include TW_WRONG_WAY_HEADER
#endif
