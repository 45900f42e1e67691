// fontconfig keeps a few blocks from parsing its configuration for the life of the
// process; they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
