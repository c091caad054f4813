#pragma once

// Dotted IPv4 text to a number in host byte order; 0 when it does not parse.
unsigned long convertIp(const char* ip_chars);
