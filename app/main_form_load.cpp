// Opening files: the open dialog, bitmaps through the bitmap reader, other
// pictures and archives through the import and archive plug-ins, text files
// in the text view, and the command line.
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/splash_window.h"
#include "files/arc_form.h"
#include "files/load_chain.h"
#include "image/bmp_reader.h"
#include "platform/prompt.h"
#include "platform/wait_cursor.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStringDecoder>

namespace huetrim {
namespace {

// The lower-case extension, dot included ("" when there is none).
QString LowerExtension(const QString& fileName) {
  const QString base = QFileInfo(fileName).fileName();
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : base.mid(dot).toLower();
}

// Text files are UTF-8 on this system; older ones are Shift-JIS.
QString DecodeText(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (!utf8.hasError()) {
    return text;
  }
  QStringDecoder sjis("Shift_JIS");
  if (sjis.isValid()) {
    text = sjis.decode(bytes);
    if (!sjis.hasError()) {
      return text;
    }
  }
  return QString::fromLatin1(bytes);
}

// The member parameter of an instance started for a member picked from an
// archive: exactly two parameters, the second "/" and the member's position
// in decimal (at most 8 digits are read). -1 when there is none; other
// switches in that place ("/R:…") are not one.
std::int64_t MemberParameter(const QStringList& arguments) {
  if (arguments.size() != 2 || !IsCommandSwitch(arguments.at(1))) {
    return -1;
  }
  const QString digits = arguments.at(1).mid(1, 8);
  if (digits.isEmpty()) {
    return -1;
  }
  std::int64_t position = 0;
  for (const QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
      return -1;
    }
    position = position * 10 + (c.unicode() - u'0');
  }
  return position;
}

// The window's wording of a bitmap reader error.
QString BmpErrorMessage(BmpError error) {
  switch (error) {
    case BmpError::None:
      break;
    case BmpError::CannotOpen:
      return QCoreApplication::translate("huetrim::TMainForm", "ファイルを開けません");
    case BmpError::ReadError:
      return QCoreApplication::translate("huetrim::TMainForm", "読み込み中にエラーが発生しました");
    case BmpError::NotBmp:
      return QCoreApplication::translate("huetrim::TMainForm", "BMPファイルではありません");
    case BmpError::HeaderSize:
      return QCoreApplication::translate("huetrim::TMainForm", "対応していないヘッダサイズです(12, 40, 64バイトのみ)");
    case BmpError::BitCount:
      return QCoreApplication::translate("huetrim::TMainForm", "対応していないビット数です(1, 4, 8, 24ビットのみ)");
    case BmpError::Dimensions:
      return QCoreApplication::translate("huetrim::TMainForm",
                                         "幅または高さが正しくありません(トップダウン形式は読めません)");
    case BmpError::Truncated:
      return QCoreApplication::translate("huetrim::TMainForm", "ファイルが途中で切れています");
    case BmpError::TooLarge:
      return QCoreApplication::translate("huetrim::TMainForm", "画像が大きすぎます");
    case BmpError::TooManyPixels:
      return QCoreApplication::translate("huetrim::TMainForm", "画像が大きすぎます(2^30画素まで)");
    case BmpError::Compression:
      return QCoreApplication::translate("huetrim::TMainForm", "対応していない圧縮形式です");
  }
  return {};
}

}  // namespace

bool IsCommandSwitch(const QString& parameter) {
  return parameter.startsWith(QLatin1Char('/')) && parameter.indexOf(QLatin1Char('/'), 1) < 0 &&
         !QFileInfo::exists(parameter);
}

bool IsTextFileName(const QString& fileName) {
  const QString ext = LowerExtension(fileName).left(4);
  return ext == QLatin1String(".doc") || ext == QLatin1String(".txt") || ext == QLatin1String(".hed");
}

void TMainForm::ShowText(const QString& fileName, const QByteArray* contents) {
  QByteArray bytes;
  if (contents != nullptr) {
    bytes = *contents;
  } else {
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly)) {
      bytes = file.readAll();
    }
  }
  Memo->setPlainText(DecodeText(bytes));
  client_->setCurrentWidget(Memo);
  setWindowTitle(QFileInfo(fileName).fileName());
}

void TMainForm::LoadSusiePlugins() {
  importPluginList.clear();
  const std::string susieDir = QFile::encodeName(Settings().ReadString(QStringLiteral("SusieDir"))).toStdString();
  susie_ = std::make_unique<PluginTable>(DiscoverPlugins(susieDir, [this](const std::string& typeName) {
    if (splash_ != nullptr) {
      splash_->SetStatus(tr("Susie Plug-inのｲﾝｽﾄｰﾙ:") + QString::fromStdString(typeName));
    }
  }));
  susie_->LimitThreads(copies_.threads);  // the Threads setting, read before
  openFilter = QString::fromStdString(susie_->OpenDialogFilter());
  // Every picture the program reads, in one entry. It comes last, so that a
  // stored FilterIndex keeps naming the entry it named; without one the open
  // dialog starts there.
  QStringList patterns;
  const QStringList parts = openFilter.split(QLatin1Char('|'));
  for (qsizetype i = 1; i + 2 < parts.size(); i += 2) {  // all but "All Files"
    for (const QString& pattern : parts.at(i).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      if (!patterns.contains(pattern)) {
        patterns << pattern;
      }
    }
  }
  openFilter += QLatin1Char('|') + tr("すべての画像") + QLatin1Char('|') + patterns.join(QLatin1Char(';'));
  if (!Settings().Exists(QStringLiteral("FilterIndex"))) {
    openFilterIndex = static_cast<int>(parts.size() / 2) + 1;
  }
  importPluginList = QString::fromStdString(susie_->listText);
  skippedPluginList.clear();
  ReportSkippedPlugins(susie_->skipped);
  ArcForm = new TArcForm(this);
}

LoadResult TMainForm::ChooseArchiveMember(const ArchiveListing& listing, const LoadHooks& hooks) {
  std::size_t chosen = 0;
  if (archiveMemberParameter >= 0) {
    // A position outside the list makes the member load fail.
    chosen = static_cast<std::size_t>(archiveMemberParameter);
  } else {
    QStringList names;
    for (const ArchiveMember& member : listing.members) {
      names.append(QString::fromStdString(member.displayName));
    }
    std::vector<int> picked;
    {
      NormalCursor normal;
      // An archive held in memory has no file name a new instance could
      // open, so only one of its members can be chosen.
      picked = ArcForm->Choose(names, listing.inMemory());
    }
    if (picked.empty()) {
      return {};
    }
    chosen = static_cast<std::size_t>(picked.front());
    if (!listing.inMemory()) {
      const QString archive =
          QFileInfo(QFile::decodeName(QByteArray::fromStdString(listing.archiveName))).absoluteFilePath();
      for (std::size_t i = 1; i < picked.size(); ++i) {
        Desktop::startInstance(QCoreApplication::applicationFilePath(),
                               {archive, QStringLiteral("/%1").arg(picked[i])});
      }
    }
  }
  return LoadArchiveMember(*susie_, listing, chosen, hooks);
}

bool TMainForm::LoadImage(const QString& fileName) {
  if (!QFileInfo(fileName).isFile()) {
    Beep(BeepKind::Exclamation);
    Prompt(PromptIcon::Warning, tr("ﾌｧｲﾙが有りません"), PromptButtons::Ok);
    if (loadFinished) {
      loadFinished(false);
    }
    return false;
  }

  bool opened = false;
  {
    WaitCursor wait;
    DiscardUndo();
    document_.name.clear();  // untitled from here on, also if the load fails

    const std::string path = QFile::encodeName(fileName).toStdString();
    LoadHooks hooks;
    hooks.progress = &TMainForm::ProgressCallback;
    hooks.decoding = [this](bool decoding) { SetStatusText(0, decoding ? tr("ロード中...") : QString()); };

    LoadResult result;
    if (LowerExtension(fileName) == QLatin1String(".bmp")) {
      // Bitmaps go to the reader; only one it refuses as outside its model
      // (another header, depth, coding or row order) is offered to the
      // import plug-ins.
      SetStatusText(0, tr("ロード中..."));
      DibReadResult read = ReadBmpFile(path, &TMainForm::ProgressCallback);
      // A read error, and a picture refused for its size, are told with the
      // reason; other refusals end the load silently.
      if (read.error == BmpError::ReadError || read.error == BmpError::TooManyPixels) {
        ClearStatus();
        Prompt(PromptIcon::Error,
               QStringLiteral("%1: %2").arg(QFileInfo(fileName).fileName(), BmpErrorMessage(read.error)));
      }
      if (read) {
        result.outcome = LoadOutcome::Image;
        result.image = std::move(read.image);
        result.headerSize = read.headerSize;
      } else if (OutsideReaderModel(read.error)) {
        LoadResult viaPlugins = LoadViaPlugins(*susie_, path, {}, hooks);
        if (viaPlugins.outcome == LoadOutcome::Image) {
          result = std::move(viaPlugins);
        }
      }
    } else {
      result = LoadViaPlugins(*susie_, path, {}, hooks);
      // An archive, or an archive inside one: choose a member until a
      // picture, a text or a failure comes out.
      while (result.outcome == LoadOutcome::Archive) {
        result = ChooseArchiveMember(result.archive, hooks);
      }
    }

    if (result.outcome == LoadOutcome::Text) {
      if (result.textInMemory) {
        const QByteArray bytes = QByteArray::fromStdString(result.text);
        ShowText(QString::fromStdString(result.documentName), &bytes);
      } else {
        ShowText(fileName);
      }
      ReleaseDisplay();
      SetImageMenus(false);
      SetItem(MnUndo, false);
    } else if (result.outcome == LoadOutcome::Image) {
      Memo->clear();
      client_->setCurrentWidget(SBox);
      document_.replaceCurrent(std::move(result.image));
      // A member of an archive is named without its folders, so a later
      // save writes into the current folder.
      document_.name = result.documentName.empty() ? fileName : QString::fromStdString(result.documentName);
      FillResolution(document_.current(), logicalDpiX());
      document_.refreshHeader();
      if (result.headerSize == 12 || result.headerSize == 40 || result.headerSize == 64) {
        document_.header().biSize = result.headerSize;
      }
      const std::uint32_t compression = document_.header().biCompression;
      if (compression == kBiRle8 || compression == kBiRle4) {
        DecodeRle(document_.current());
      }
      SetZoom(copies_.initialZoom);
      const bool reduce = ShowNewPicture();
      UpdateCaption();
      FitWindow();
      opened = true;
      if (reduce && runReduce) {
        {
          NormalCursor normal;
          runReduce();
        }
        if (!document_.hasUndo()) {
          InstallImage(document_.current());
        }
      }
    }
    ClearStatus();
  }
  if (loadFinished) {
    loadFinished(opened);
  }
  return opened;
}

void TMainForm::MnLoadClick() {
  if (!QueryReplace()) {
    return;
  }
  OpenDialogRequest request{tr("画像の読み込み"), openFilter, openFilterIndex, QStringLiteral("bmp"), true};
  const QStringList files = Desktop::openFiles(this, request);
  if (files.isEmpty()) {
    return;
  }
  openFilterIndex = request.filterIndex;
  repaint();  // the file dialog has just closed over the window; a load may take a while
  LoadImage(files.front());
  for (qsizetype i = 1; i < files.size(); ++i) {
    Desktop::startInstance(QCoreApplication::applicationFilePath(), {files.at(i)});
  }
}

void TMainForm::AppIdle(const QStringList& arguments) {
  if (splash_ != nullptr) {
    splash_->close();
    splash_ = nullptr;
  }
  archiveMemberParameter = MemberParameter(arguments);
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& parameter = arguments.at(i);
    if (IsCommandSwitch(parameter)) {
      if (!CommandLineSwitch(parameter)) {
        return;  // a controller handle that is not a number ends it here
      }
      continue;
    }
    if (i == 0) {
      LoadImage(parameter);
    } else {
      Desktop::startInstance(QCoreApplication::applicationFilePath(), {parameter});
    }
  }
  PostReadyNotice();
}

}  // namespace huetrim
