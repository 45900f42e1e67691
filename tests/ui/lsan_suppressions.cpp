// fontconfig keeps a few blocks from parsing its configuration, and GTK a few names
// from loading, for the life of the process; they are the libraries', not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libgtk-3.so\n"; }
