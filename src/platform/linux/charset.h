// Whether the local terminal takes UTF-8: the locale the environment names for characters.
#pragma once

namespace kvarn::linuxsys {

// What the locale's name says of its character set: the first set of LC_ALL, LC_CTYPE and
// LANG, as the C library picks it. A name without a character set ("en_US") says nothing.
enum class NamedCharset { Utf8, Other, Unnamed };
NamedCharset CharsetOfLocaleName(const char* lcAll, const char* lcCtype, const char* lang);

// Whether the local terminal's characters are UTF-8. Read from the locale's name where it
// says; only a name that does not is looked up in the installed locales (setlocale).
bool LocalTerminalIsUtf8();

}  // namespace kvarn::linuxsys
