#include "files/data_form.h"

#include "files/image_info.h"
#include "platform/wait_cursor.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

namespace huetrim {

TDataForm::TDataForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("DataForm"));
  setWindowTitle(QStringLiteral("画像情報"));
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

  const std::pair<QLabel**, const char*> labels[] = {
      {&LblFormat, "LblFormat"},         {&LblWidth, "LblWidth"},       {&LblHeight, "LblHeight"},
      {&Lblbitcount, "Lblbitcount"},     {&LblCompress, "LblCompress"}, {&LblSizeImage, "LblSizeImage"},
      {&LblSizeImageC, "LblSizeImageC"}, {&LblXPM, "LblXPM"},           {&LblYPM, "LblYPM"}};
  const char* captions[] = {"Format：",    "Width：",        "Height：",         "BitCount：",      "Compress：",
                            "SizeImage：", "(Compressed)：", "XpixelsPerInch：", "YpixelsPerInch："};
  int y = 10;
  for (std::size_t i = 0; i < std::size(labels); ++i) {
    auto* label = new QLabel(QString::fromUtf8(captions[i]), this);
    label->setObjectName(QLatin1String(labels[i].second));
    label->setFont(font);
    label->setPalette(palette);
    label->setGeometry(16, y, 290, 24);
    *labels[i].first = label;
    y += 26;
  }
  Button1 = new QPushButton(QStringLiteral("了解"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setDefault(true);
  Button1->setGeometry(109, 249, 97, 30);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

void TDataForm::Fill(const BitmapInfoHeader& record, const DibImage& image) {
  const ImageInfoText info = ImageInfoLines(record, record.biSize, image);
  if (info.format) {
    LblFormat->setText(QString::fromStdString(*info.format));
  }
  LblWidth->setText(QString::fromStdString(info.width));
  LblHeight->setText(QString::fromStdString(info.height));
  Lblbitcount->setText(QString::fromStdString(info.bitCount));
  LblCompress->setText(QString::fromStdString(info.compress));
  LblSizeImageC->setEnabled(info.compressedEnabled);
  LblSizeImage->setText(QString::fromStdString(info.sizeImage));
  LblSizeImageC->setText(QString::fromStdString(info.sizeImageCompressed));
  LblXPM->setText(QString::fromStdString(info.xPixelsPerInch));
  LblYPM->setText(QString::fromStdString(info.yPixelsPerInch));
}

void TDataForm::Execute(const BitmapInfoHeader& record, const DibImage& image) {
  {
    WaitCursor busy;
    Fill(record, image);
  }
  exec();
}

}  // namespace huetrim
