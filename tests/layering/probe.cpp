// Compiled by the WrongWayInclude tests with the flags of one library's own files: the first
// include is one that library may use, the second one it must not reach. The test passes only
// when the compiler stops at the second for not finding it.
#include TW_ALLOWED_HEADER
#include TW_WRONG_WAY_HEADER
