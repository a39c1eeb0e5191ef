// kavu_password: the protected form of a password for the client's settings file, as the
// client's settings dialog stores it. Reads the password as one line from the standard input
// (so it never shows in a process list) and writes the value for "Password" of section
// "KAVU". The key is the one of the user account that runs it (XDG_CONFIG_HOME), made on
// first use: run it as the account that runs the client.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/protect/Protect.h"

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: kavu_password < file-with-the-password\n");
        return 2;
    }
    std::string plain;
    if (!std::getline(std::cin, plain)) {
        std::fprintf(stderr, "kavu_password: no password on the standard input\n");
        return 1;
    }
    if (!plain.empty() && plain.back() == '\r')
        plain.pop_back();
    try {
        std::printf("%s\n", ProtectPassword(plain).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavu_password: %s\n", e.what());
        return 1;
    }
    return 0;
}
