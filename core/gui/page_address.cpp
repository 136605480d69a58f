#include "core/gui/page_address.h"

#include <QUrlQuery>

QUrl UiPageAddress(const QString &pagePath, int networkMode, int port) {
  QUrl url = QUrl::fromLocalFile(pagePath);
  QUrlQuery query;
  // Only bit 0x10000000 of networkMode is read; every other bit leaves the choice at the IPv4
  // loopback.
  query.addQueryItem("wsa", (networkMode & 0x10000000) ? "[::1]" : "127.0.0.1");
  query.addQueryItem("wsp", QString::number(port));
  url.setQuery(query);
  url.setFragment("splash");
  return url;
}

bool IsExternallyOpenable(const QString &url) {
  if (url.isEmpty() || url.startsWith('-')) return false;
  for (QChar c : url)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  const QString lower = url.toLower();
  for (const char *scheme : {"http://", "https://", "mailto:", "tel:"})
    if (lower.startsWith(QLatin1String(scheme))) return true;
  return false;
}
