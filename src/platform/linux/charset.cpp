#include "platform/linux/charset.h"

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvarn::linuxsys {

namespace {

bool Set(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

NamedCharset CharsetOfLocaleName(const char* lcAll, const char* lcCtype, const char* lang) {
  const char* name = Set(lcAll) ? lcAll : Set(lcCtype) ? lcCtype : Set(lang) ? lang : nullptr;
  if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) {
    return NamedCharset::Other;  // the C locale: ASCII
  }
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return NamedCharset::Unnamed;
  // The character set's name as the C library compares it: letters and digits only, in
  // lower case ("UTF-8", "utf8" and "UTF8" are one), up to a modifier ("@euro").
  std::string codeset;
  for (const char* c = dot + 1; *c != '\0' && *c != '@'; c++) {
    const char ch = *c;
    if (ch >= 'A' && ch <= 'Z') {
      codeset += static_cast<char>(ch + 32);
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      codeset += ch;
    }
  }
  return codeset == "utf8" ? NamedCharset::Utf8 : NamedCharset::Other;
}

bool LocalTerminalIsUtf8() {
  switch (CharsetOfLocaleName(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                              std::getenv("LANG"))) {
    case NamedCharset::Utf8:
      return true;
    case NamedCharset::Other:
      return false;
    case NamedCharset::Unnamed:
      break;
  }
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

}  // namespace kvarn::linuxsys
