/*
 * Turns five text settings into one CsvOptions, asking the caller's lookup for each by name and
 * checking the answer before storing it. The settings are taken in a fixed order, the delimiter
 * first, and a refused value returns at once, so the settings after it are not looked up.
 * Delimiter and OneOf report a bad value through SettingRefusal, handing it the setting's name, a
 * phrase for what is accepted and the value itself.
 */
#include "app/csv_settings.h"

#include <array>
#include <string_view>

#include "app/settings.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

// Compared byte for byte, so letter case counts; a refusal lists the names in this order.
constexpr std::array<std::string_view, 3> kValueRenders = {"FORMATTED_VALUE",
                                                           "UNFORMATTED_VALUE", "FORMULA"};
constexpr std::array<std::string_view, 2> kDateTimeRenders = {"SERIAL_NUMBER",
                                                              "FORMATTED_STRING"};

// One of `names`; empty gives empty.
template <size_t N>
Result<std::string> OneOf(std::string_view name, std::string_view value,
                          const std::array<std::string_view, N>& names) {
  if (value.empty()) return std::string();
  for (std::string_view known : names) {
    if (value == known) return std::string(value);
  }
  std::string takes;
  for (size_t i = 0; i < N; ++i) {
    // Three names read "A, B or C" and two read "A or B": only the last is joined with "or".
    if (i > 0) takes += i + 1 == N ? " or " : ", ";
    takes += names[i];
  }
  return std::unexpected(SettingRefusal(name, takes, value));
}

// One ASCII character that is not a double quote, CR or LF; "\t" stands for a tab.
Result<char> Delimiter(std::string_view name, std::string_view value) {
  if (value.empty()) return ',';
  // A backslash and a t are two characters, which the one-character test below would refuse.
  if (value == "\\t") return '\t';
  if (value.size() == 1) {
    // Where plain char is signed, a byte such as 0xE9 is negative and would pass the comparison
    // with 0x80; the cast prevents that.
    auto byte = static_cast<unsigned char>(value[0]);
    if (byte < 0x80 && value[0] != '"' && value[0] != '\r' && value[0] != '\n') return value[0];
  }
  return std::unexpected(SettingRefusal(
      name, "one ASCII character other than a double quote, CR or LF (a tab as \\t)", value));
}

}  // namespace

Result<CsvOptions> CsvOptionsFromSettings(
    const std::function<std::string(const char* name)>& setting) {
  CsvOptions options;
  auto delimiter = Delimiter("QUILLMARK_CSV_DELIMITER", setting("QUILLMARK_CSV_DELIMITER"));
  if (!delimiter) return std::unexpected(delimiter.error());
  options.delimiter = *delimiter;
  auto append = SwitchSetting("QUILLMARK_UPLOAD_APPEND", setting("QUILLMARK_UPLOAD_APPEND"));
  if (!append) return std::unexpected(append.error());
  options.append = *append;
  auto pad = SwitchSetting("QUILLMARK_PAD_ROWS", setting("QUILLMARK_PAD_ROWS"));
  if (!pad) return std::unexpected(pad.error());
  options.read.pad_rows = *pad;
  auto value_render =
      OneOf("QUILLMARK_VALUE_RENDER", setting("QUILLMARK_VALUE_RENDER"), kValueRenders);
  if (!value_render) return std::unexpected(value_render.error());
  options.read.value_render = std::move(*value_render);
  auto date_time_render =
      OneOf("QUILLMARK_DATETIME_RENDER", setting("QUILLMARK_DATETIME_RENDER"), kDateTimeRenders);
  if (!date_time_render) return std::unexpected(date_time_render.error());
  options.read.date_time_render = std::move(*date_time_render);
  return options;
}

}  // namespace quillmark::app
