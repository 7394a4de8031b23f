/*
 * Builds a fixed-size dialog with a column of text labels over a single button, and fills the
 * labels with facts about an image. The constructor creates the widgets with bare captions;
 * Execute has Fill put caption and value together, then runs the dialog modally. The texts come
 * from ImageInfoLines, and Fill ends with FitLabels, which adapts the layout to them.
 */
#include "files/data_form.h"

#include "files/image_info.h"
#include "platform/wait_cursor.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace huetrim {

TDataForm::TDataForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("DataForm"));
  setWindowTitle(tr("画像情報"));
  setProperty("helpAnchor", QStringLiteral("image-info"));  // the help topic F1 opens
  setProperty("centreOnScreen", true);
  setFixedSize(315, 289);
  QFont font = this->font();
  font.setPixelSize(18);
  font.setBold(true);
  QPalette palette = this->palette();
  // Black text; a disabled label keeps the grey of the style.
  palette.setColor(QPalette::Active, QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, Qt::black);

  // Runs parallel to captions: index i pairs a member to set with its caption, so both lists must
  // keep the same order and length. The order is also the order on screen, top to bottom.
  const std::pair<QLabel**, const char*> labels[] = {
      {&LblFormat, "LblFormat"},         {&LblWidth, "LblWidth"},       {&LblHeight, "LblHeight"},
      {&Lblbitcount, "Lblbitcount"},     {&LblCompress, "LblCompress"}, {&LblSizeImage, "LblSizeImage"},
      {&LblSizeImageC, "LblSizeImageC"}, {&LblXPM, "LblXPM"},           {&LblYPM, "LblYPM"}};
  const QString captions[] = {tr("Format："),       tr("Width："),          tr("Height："),
                              tr("BitCount："),     tr("Compress："),       tr("SizeImage："),
                              tr("(Compressed)："), tr("XpixelsPerInch："), tr("YpixelsPerInch：")};
  // Nine rows 26 apart put the last label at 10 + 8 * 26 = 218, ending at 242, just above the
  // button at 249.
  int y = 10;
  for (std::size_t i = 0; i < std::size(labels); ++i) {
    // The dialog is the parent and deletes the label; the member pointer set below does not own
    // it.
    auto* label = new QLabel(captions[i], this);
    label->setObjectName(QLatin1String(labels[i].second));
    label->setFont(font);
    label->setPalette(palette);
    label->setGeometry(16, y, 290, 24);
    *labels[i].first = label;
    y += 26;
  }
  Button1 = new QPushButton(tr("了解"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setDefault(true);
  Button1->setGeometry(109, 249, 97, 30);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

void TDataForm::Fill(const BitmapInfoHeader& record, const DibImage& image) {
  const ImageInfoText info = ImageInfoLines(record, record.biSize, image);
  auto figure = [](const std::string& value) { return QString::fromStdString(value); };
  // Without a format the label keeps the text it had, be it the bare caption or that of an earlier
  // Fill.
  if (info.format) {
    LblFormat->setText(tr("Format：") + figure(*info.format));
  }
  LblWidth->setText(tr("Width：") + figure(info.width));
  LblHeight->setText(tr("Height：") + figure(info.height));
  Lblbitcount->setText(tr("BitCount：") + figure(info.bitCount));
  LblCompress->setText(tr("Compress：") + (info.compressed ? tr("Yes") : tr("No")));
  LblSizeImageC->setEnabled(info.compressedEnabled);
  LblSizeImage->setText(tr("SizeImage：") + figure(info.sizeImage));
  LblSizeImageC->setText(tr("(Compressed)：") + figure(info.sizeImageCompressed));
  LblXPM->setText(tr("XpixelsPerInch：") + figure(info.xPixelsPerInch));
  LblYPM->setText(tr("YpixelsPerInch：") + figure(info.yPixelsPerInch));
  // Must come after the last setText, since the size hints depend on the texts.
  FitLabels();
}

void TDataForm::FitLabels() {
  // The labels are 290 pixels wide, wider when a text needs it (a longer
  // translation, a larger font), and the dialog grows with them.
  QLabel* const labels[] = {LblFormat,    LblWidth,      LblHeight, Lblbitcount, LblCompress,
                            LblSizeImage, LblSizeImageC, LblXPM,    LblYPM};
  // Starting from 290 rather than the current width lets the dialog shrink again after a refill
  // with shorter texts.
  int width = 290;
  for (const QLabel* label : labels) {
    width = std::max(width, label->sizeHint().width());
  }
  for (QLabel* label : labels) {
    label->resize(width, label->height());
  }
  // The 25 is the left margin of 16 plus 9 on the right: 290 gives 315, 400 gives 425.
  setFixedSize(std::max(315, width + 25), height());
  // Uses the dialog width just set; at 315 this gives (315 - 97) / 2 = 109, the constructor's
  // position.
  Button1->move((this->width() - Button1->width()) / 2, Button1->y());
}

void TDataForm::Execute(const BitmapInfoHeader& record, const DibImage& image) {
  {
    // The inner block ends the life of busy before exec, which returns only once the dialog is
    // closed.
    WaitCursor busy;
    Fill(record, image);
  }
  exec();
}

}  // namespace huetrim
