// Locale selection from the registry and the texts of the locked volume.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "format/locale.h"
#include "platform/harness.h"
#include "tests/support/host_tools.h"
#include "tests/support/platform_fixture.h"

namespace {

// The registry key the driver reads the system language from; the value name used is Default.
constexpr char16_t LANGUAGE_KEY[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

// The fixture resets the driver-wide locale after each test.
class LocaleTest : public PlatformTest {
 protected:
  void TearDown() override {
    SelectLocaleForLanguage(0);  // the choice is driver-wide: leave English for the next test
    PlatformTest::TearDown();
  }
};

// Encodes UTF-16 little-endian, low byte first, with no terminator. For example, u"07" gives 30 00
// 37 00.
std::vector<UCHAR> Utf16Bytes(std::u16string_view text) {
  std::vector<UCHAR> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<UCHAR>(unit));
    bytes.push_back(static_cast<UCHAR>(unit >> 8));
  }
  return bytes;
}

// Only a REG_SZ value is read. At most four hex digits are taken, and reading stops at the first
// character that is not a hex digit. So "0x07" gives 0, because the x stops the read after the 0,
// and "04111" gives 0x0411. The single digit "7" gives 7, which maps to German, as 0x0407 and
// 0x0C07 do.
TEST_F(LocaleTest, LanguageIdentifierIsReadAsUpToFourHexDigits) {
  struct Case {
    const char* Name;
    ULONG Type;
    std::vector<UCHAR> Data;
    USHORT Expected;
    Locale ExpectedLocale;
  };
  // Appends a UTF-16 NUL terminator to the encoded text.
  const auto terminated = [](std::u16string_view text) {
    std::vector<UCHAR> bytes = Utf16Bytes(text);
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
  };
  const std::vector<Case> cases = {
      {"German", REG_SZ, terminated(u"0407"), 0x0407, Locale::German},
      {"Austrian German", REG_SZ, terminated(u"0C07"), 0x0C07, Locale::German},
      {"lower-case digits", REG_SZ, terminated(u"0c07"), 0x0C07, Locale::German},
      {"Japanese", REG_SZ, terminated(u"0411"), 0x0411, Locale::Japanese},
      {"US English", REG_SZ, terminated(u"0409"), 0x0409, Locale::English},
      {"C-style prefix stops at x", REG_SZ, terminated(u"0x07"), 0, Locale::English},
      {"fewer than four digits", REG_SZ, terminated(u"7"), 7, Locale::German},
      {"only four digits are read", REG_SZ, terminated(u"04111"), 0x0411, Locale::Japanese},
      {"short value without terminator", REG_SZ, Utf16Bytes(u"7"), 7, Locale::German},
      {"empty string", REG_SZ, {}, 0, Locale::English},
      {"not a string", REG_DWORD, {0x07, 0x04, 0, 0}, 0, Locale::English},
      {"expandable string is not REG_SZ", REG_EXPAND_SZ, terminated(u"0407"), 0, Locale::English},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case overwrites the Default value under the language key before reading it.
    standin::SetRegistryValue(LANGUAGE_KEY, u"Default", c.Type, c.Data);
    const USHORT langId = ReadSystemLanguage();
    EXPECT_EQ(langId, c.Expected);
    EXPECT_EQ(LocaleOfLanguage(langId), c.ExpectedLocale);
  }
}

// With no key, the result is 0. A value named other than Default, such as InstallLanguage, is
// ignored and also gives 0.
TEST_F(LocaleTest, MissingKeyOrValueGivesZero) {
  EXPECT_EQ(ReadSystemLanguage(), 0);
  standin::SetRegistryString(LANGUAGE_KEY, u"InstallLanguage", u"0407");
  EXPECT_EQ(ReadSystemLanguage(), 0);
}

// DriverEntry reads the language and selects the locale. The Locked globals must then point at
// exactly the texts of the expected locale.
TEST_F(LocaleTest, DriverEntrySelectsTheTextsOfTheSystemLanguage) {
  struct Case {
    const char16_t* Value;
    Locale Expected;
  };
  for (const Case& c : {Case{u"0407", Locale::German}, Case{u"0411", Locale::Japanese},
                        Case{u"0409", Locale::English}, Case{u"0x07", Locale::English}}) {
    SCOPED_TRACE(standin::ToUtf8(c.Value));
    standin::SetRegistryString(LANGUAGE_KEY, u"Default", c.Value);
    // Each case uses a fresh driver object and deletes it afterwards, so the next case starts
    // clean.
    PDRIVER_OBJECT driver = standin::CreateDriverObject(u"\\Driver\\Tarnwall");
    ASSERT_EQ(DriverEntry(driver, nullptr), STATUS_SUCCESS);
    standin::DeleteDriverObject(driver);
    const LocaleTexts& expected = TextsOfLocale(c.Expected);
    EXPECT_EQ(LockedReadmeText, expected.Readme);
    EXPECT_EQ(LockedReadmeSize, expected.ReadmeSize);
    EXPECT_EQ(LockedLabelEntry, expected.LabelEntry);
    EXPECT_EQ(LockedFileEntry, expected.FileEntry);
  }
  // SelectLocale on its own also records the language identifier it read, here 0x0C07, in
  // SystemLangId.
  standin::SetRegistryString(LANGUAGE_KEY, u"Default", u"0C07");
  SelectLocale();
  EXPECT_EQ(SystemLangId, 0x0C07);
}

// Each entry is an 11-byte name followed by one attribute byte and four zero bytes. The comparison
// therefore needs LOCALE_ENTRY_BYTES to be 16. In FAT, the attribute 0x08 marks a volume label and
// 0x01 marks a read-only file. The Japanese locale uses the English entries.
TEST_F(LocaleTest, DirectoryEntriesOfEachLocale) {
  struct Case {
    Locale Which;
    const char* Label;
    const char* File;
  };
  for (const Case& c : {Case{Locale::English, "VadizoDovad", "README  TXT"},
                        Case{Locale::German, "Gesperrt   ", "LIESMICHTXT"},
                        Case{Locale::Japanese, "VadizoDovad", "README  TXT"}}) {
    SCOPED_TRACE(c.Label);
    const LocaleTexts& texts = TextsOfLocale(c.Which);
    std::vector<UCHAR> label(c.Label, c.Label + 11);
    label.insert(label.end(), {0x08, 0, 0, 0, 0});
    std::vector<UCHAR> file(c.File, c.File + 11);
    file.insert(file.end(), {0x01, 0, 0, 0, 0});
    EXPECT_EQ(std::vector<UCHAR>(texts.LabelEntry, texts.LabelEntry + LOCALE_ENTRY_BYTES), label);
    EXPECT_EQ(std::vector<UCHAR>(texts.FileEntry, texts.FileEntry + LOCALE_ENTRY_BYTES), file);
  }
}

// The README lines as a reader sees them. The line with the download address is checked around
// the address, which is not fixed.
struct ExpectedText {
  Locale Which;
  const char* Encoding;
  std::vector<std::string> Lines;  // UTF-8
  // The index of the line that holds the address; SIZE_MAX means no line does, as in the Japanese
  // text.
  std::size_t AddressLine;
  std::string AddressPrefix;
  std::string AddressSuffix;
};

// Trailing empty strings count as lines. The English text, for example, ends with two empty lines.
std::vector<ExpectedText> ExpectedTexts() {
  return {
      {Locale::English, "ISO-8859-1",
       {"This Device has been encrypted with Kestrel Tarnwall.", "",
        "In order to read the contents of this device,it is necessary to ", "install Tarnwall on this computer.",
        "", "Once installed, disconnect and reconnect this device. You will then ",
        "be prompted to enter your password to access the device.", "",
        "If Tarnwall is already installed but it has not recognised this ",
        "device please disconnect and reconnect the device to try again.", "", ""},
       4, "Tarnwall can be downloaded from ", " "},
      {Locale::German, "ISO-8859-1",
       {"Das Gerät wurde mit Kestrel Tarnwall verschlüsselt.", "",
        "Um die Daten auf diesem Laufwerk lesen zu können, muss Tarnwall",
        "auf dem Computer installiert werden. Tarnwall steht", "",
        "Schließen Sie das Zahlgerät erst nach erfolgter Installation an.",
        "Geben Sie dann Ihr Kennwort ein, um Zugriff zu erhalten.", "",
        "Wenn Tarnwall bereits installiert ist, das Zielgerät jedoch nicht",
        "erkannt hat, trennen Sie das Gerät und schließen Sie es erneut an.", ""},
       4, "auf ", " zum Download bereit."},
      {Locale::Japanese, "SHIFT_JIS",
       {"このメディアは、Tarnwallにより暗号化されています。", "", "  このメディアの内容を読み取るには、",
        "  Tarnwallがインストールされている環境で、", "  Tarnwall対応デバイスに挿入し、",
        "  正しいパスワードを入力する必要があります。", "", ""},
       SIZE_MAX, "", ""},
  };
}

// Splits at CR LF; every line, the last one too, must end with it.
std::vector<std::string> SplitCrLfLines(const std::string& text, bool* wellFormed) {
  // For example, "a\r\nb" gives {"a", "b"} with wellFormed false, because "b" lacks its CR LF. An
  // empty text gives no lines, with wellFormed true.
  std::vector<std::string> lines;
  *wellFormed = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      *wellFormed = false;
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  for (const std::string& line : lines) {
    // A lone CR or LF inside a line also counts as malformed.
    if (line.find_first_of("\r\n") != std::string::npos) *wellFormed = false;
  }
  return lines;
}

TEST_F(LocaleTest, ReadmeTextsAreStoredInTheirEncodingWithCrLfLines) {
  // The test decodes through the iconv program, so it skips when the program is not installed.
  if (!volumetest::HaveProgram("iconv")) GTEST_SKIP() << "iconv is not installed";
  for (const ExpectedText& expected : ExpectedTexts()) {
    SCOPED_TRACE(expected.Encoding + std::string(" text ") + std::to_string(static_cast<int>(expected.Which)));
    const LocaleTexts& texts = TextsOfLocale(expected.Which);
    // The stored README must fit in 512 bytes.
    EXPECT_LE(texts.ReadmeSize, 512U);
    const std::string stored(reinterpret_cast<const char*>(texts.Readme), texts.ReadmeSize);
    // Iconv returns no value when the stored bytes are not valid in the expected encoding.
    const std::optional<std::string> decoded = volumetest::Iconv(stored, expected.Encoding, "UTF-8");
    ASSERT_TRUE(decoded.has_value()) << "not valid " << expected.Encoding;
    bool wellFormed = false;
    const std::vector<std::string> lines = SplitCrLfLines(*decoded, &wellFormed);
    EXPECT_TRUE(wellFormed) << "every line must end with CR LF and hold no other line break";
    // The line counts must match exactly, trailing empty lines included.
    ASSERT_EQ(lines.size(), expected.Lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      if (i != expected.AddressLine) {
        EXPECT_EQ(lines[i], expected.Lines[i]);
        continue;
      }
      const std::string& line = lines[i];
      // The strict comparison makes sure the address between the prefix and the suffix is not
      // empty.
      ASSERT_GT(line.size(), expected.AddressPrefix.size() + expected.AddressSuffix.size());
      EXPECT_TRUE(line.starts_with(expected.AddressPrefix)) << line;
      EXPECT_TRUE(line.ends_with(expected.AddressSuffix)) << line;
      // The address is whatever lies between the prefix and the suffix, and it must contain no
      // space.
      const std::string address = line.substr(expected.AddressPrefix.size(),
                                              line.size() - expected.AddressPrefix.size() - expected.AddressSuffix.size());
      EXPECT_EQ(address.find(' '), std::string::npos) << address;
    }
    // The stored bytes are exactly the encoding of what they say: nothing was lost on the way.
    EXPECT_EQ(volumetest::Iconv(*decoded, "UTF-8", expected.Encoding), stored);
  }
}

// Every stored byte of the English README must be below 0x80.
TEST_F(LocaleTest, EnglishTextIsPlainAscii) {
  const LocaleTexts& texts = TextsOfLocale(Locale::English);
  for (ULONG i = 0; i < texts.ReadmeSize; ++i) EXPECT_LT(texts.Readme[i], 0x80) << "byte " << i;
}

}  // namespace
