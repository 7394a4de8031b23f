// The program's file-type lists ("Name|pattern|Name|pattern", as the open,
// save and folder dialogs are built) turned into Qt's name filters.
#pragma once

#include <QString>
#include <QStringList>

namespace huetrim {

// "Name|*.a;*.b|Other|*.*" as Qt name filters: "Name (*.a *.b)", "Other (*)".
inline QStringList QtNameFilters(const QString& filter) {
  QStringList result;
  const QStringList parts = filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts.at(i + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& p : patterns) {
      p = p.trimmed();
      if (p == QLatin1String("*.*")) {
        p = QStringLiteral("*");
      }
    }
    result.append(parts.at(i) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
  }
  return result;
}

}  // namespace huetrim
