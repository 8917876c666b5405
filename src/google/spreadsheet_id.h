// The spreadsheet ID a user gives: the ID itself, or the spreadsheet's address as the browser
// shows it.
#pragma once

#include <string>
#include <string_view>

namespace quillmark::google {

// The ID inside a spreadsheet's address ("https://docs.google.com/spreadsheets/d/ID/edit#gid=0",
// with or without the scheme, "/edit", a query or a fragment, and with a "/u/N" account part),
// or `given` unchanged when it is no such address.
std::string SpreadsheetIdFrom(std::string_view given);

}  // namespace quillmark::google
