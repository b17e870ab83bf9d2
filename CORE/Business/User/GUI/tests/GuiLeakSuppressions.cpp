// The toolkit's libraries keep caches for the life of the process (type system, font
// configuration, display connections), and the C library keeps the names of loaded locales;
// they are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:libX11\nleak:libgio-2\nleak:libatk\n"
           "leak:libpixman\nleak:libfreetype\nleak:libwx_gtk3u_core\nleak:libwx_baseu\nleak:libdbus\nleak:__argz_add_sep\n";
}
