// The address of the user-interface page and which addresses may leave the program.
#pragma once

#include <QString>
#include <QUrl>

// file:// address of `pagePath` with the query "wsa=<address>&wsp=<port>" and the fragment
// "splash"; the address is "[::1]" for an IPv6 server (networkMode bit 0x10000000), else
// "127.0.0.1". Blanks, "#" and "?" in the path are encoded.
QUrl UiPageAddress(const QString &pagePath, int networkMode, int port);

// True for the addresses that may be handed to the system's browser or mail/phone handler:
// http, https, mailto and tel, without control characters, not starting with "-".
bool IsExternallyOpenable(const QString &url);
