// The README texts of the locked volume and the label and file entries of each language.
// The texts are the bytes as they are stored on the medium: English and German in ISO 8859-1,
// Japanese in Shift-JIS; every line, the last included, ends with CR LF. The comments above the
// encoded lines show what they say.
#include "format/readme_texts.h"

#include <array>
#include <cstddef>

namespace {

// The bytes of a string literal without its terminating zero.
template <std::size_t N>
constexpr std::array<UCHAR, N - 1> EncodedText(const char (&text)[N]) {
  std::array<UCHAR, N - 1> bytes{};
  for (std::size_t i = 0; i + 1 < N; ++i) bytes[i] = static_cast<UCHAR>(text[i]);
  return bytes;
}

// An 11-byte FAT name with its attribute, padded to the 16 bytes an entry is kept in.
constexpr std::array<UCHAR, LOCALE_ENTRY_BYTES> Entry(const char (&name)[12], UCHAR attribute) {
  std::array<UCHAR, LOCALE_ENTRY_BYTES> entry{};
  for (std::size_t i = 0; i < 11; ++i) entry[i] = static_cast<UCHAR>(name[i]);
  entry[11] = attribute;
  return entry;
}

constexpr auto ENGLISH_LABEL = Entry("VadizoDovad", ATTRIBUTE_VOLUME_LABEL);
constexpr auto GERMAN_LABEL = Entry("Gesperrt   ", ATTRIBUTE_VOLUME_LABEL);
constexpr auto README_FILE = Entry("README  TXT", ATTRIBUTE_READ_ONLY);
constexpr auto LIESMICH_FILE = Entry("LIESMICHTXT", ATTRIBUTE_READ_ONLY);

// The download addresses are placeholders of the project's own, in the reserved .example domain.
constexpr auto ENGLISH_README = EncodedText(
    "This Device has been encrypted with Kestrel Tarnwall.\r\n"
    "\r\n"
    "In order to read the contents of this device,it is necessary to \r\n"
    "install Tarnwall on this computer.\r\n"
    "Tarnwall can be downloaded from http://www.tarnwall.example/download/ \r\n"
    "Once installed, disconnect and reconnect this device. You will then \r\n"
    "be prompted to enter your password to access the device.\r\n"
    "\r\n"
    "If Tarnwall is already installed but it has not recognised this \r\n"
    "device please disconnect and reconnect the device to try again.\r\n"
    "\r\n"
    "\r\n");

constexpr auto GERMAN_README = EncodedText(
    // Das Gerät wurde mit Kestrel Tarnwall verschlüsselt.
    "Das Ger\xE4t wurde mit Kestrel Tarnwall verschl\xFCsselt.\r\n"
    "\r\n"
    // Um die Daten auf diesem Laufwerk lesen zu können, muss Tarnwall
    "Um die Daten auf diesem Laufwerk lesen zu k\xF6nnen, muss Tarnwall\r\n"
    "auf dem Computer installiert werden. Tarnwall steht\r\n"
    "auf http://www.tarnwall.example/de/download/ zum Download bereit.\r\n"
    // Schließen Sie das Zahlgerät erst nach erfolgter Installation an.
    "Schlie\xDF" "en Sie das Zahlger\xE4t erst nach erfolgter Installation an.\r\n"
    "Geben Sie dann Ihr Kennwort ein, um Zugriff zu erhalten.\r\n"
    "\r\n"
    // Wenn Tarnwall bereits installiert ist, das Zielgerät jedoch nicht
    "Wenn Tarnwall bereits installiert ist, das Zielger\xE4t jedoch nicht\r\n"
    // erkannt hat, trennen Sie das Gerät und schließen Sie es erneut an.
    "erkannt hat, trennen Sie das Ger\xE4t und schlie\xDF" "en Sie es erneut an.\r\n"
    "\r\n");

constexpr auto JAPANESE_README = EncodedText(
    // このメディアは、Tarnwallにより暗号化されています。
    "\x82\xB1\x82\xCC\x83\x81\x83" "f\x83" "B\x83" "A\x82\xCD\x81" "ATarnwall\x82\xC9\x82\xE6\x82\xE8\x88\xC3\x8D\x86\x89\xBB\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81" "B\r\n"
    "\r\n"
    //   このメディアの内容を読み取るには、
    "  \x82\xB1\x82\xCC\x83\x81\x83" "f\x83" "B\x83" "A\x82\xCC\x93\xE0\x97" "e\x82\xF0\x93\xC7\x82\xDD\x8E\xE6\x82\xE9\x82\xC9\x82\xCD\x81" "A\r\n"
    //   Tarnwallがインストールされている環境で、
    "  Tarnwall\x82\xAA\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xE9\x8A\xC2\x8B\xAB\x82\xC5\x81" "A\r\n"
    //   Tarnwall対応デバイスに挿入し、
    "  Tarnwall\x91\xCE\x89\x9E\x83" "f\x83o\x83" "C\x83X\x82\xC9\x91}\x93\xFC\x82\xB5\x81" "A\r\n"
    //   正しいパスワードを入力する必要があります。
    "  \x90\xB3\x82\xB5\x82\xA2\x83p\x83X\x83\x8F\x81[\x83h\x82\xF0\x93\xFC\x97\xCD\x82\xB7\x82\xE9\x95K\x97v\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB7\x81" "B\r\n"
    "\r\n"
    "\r\n");

static_assert(ENGLISH_README.size() <= README_MAX_BYTES);
static_assert(GERMAN_README.size() <= README_MAX_BYTES);
static_assert(JAPANESE_README.size() <= README_MAX_BYTES);

constexpr LocaleTexts ENGLISH_TEXTS = {ENGLISH_LABEL.data(), README_FILE.data(), ENGLISH_README.data(),
                                       static_cast<ULONG>(ENGLISH_README.size())};
constexpr LocaleTexts GERMAN_TEXTS = {GERMAN_LABEL.data(), LIESMICH_FILE.data(), GERMAN_README.data(),
                                      static_cast<ULONG>(GERMAN_README.size())};
constexpr LocaleTexts JAPANESE_TEXTS = {ENGLISH_LABEL.data(), README_FILE.data(), JAPANESE_README.data(),
                                        static_cast<ULONG>(JAPANESE_README.size())};

}  // namespace

const LocaleTexts& TextsOfLocale(Locale locale) {
  switch (locale) {
    case Locale::German:
      return GERMAN_TEXTS;
    case Locale::Japanese:
      return JAPANESE_TEXTS;
    case Locale::English:
      break;
  }
  return ENGLISH_TEXTS;
}
