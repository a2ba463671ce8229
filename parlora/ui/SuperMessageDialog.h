// The task dialog on the window toolkit (SuperMessage's contract): the prompt program's
// confirmations and the uninstaller's. Each button carries its id as its window id; the dialog
// carries its title as its name.
#pragma once

#include <cstdint>

#include "SuperMessage.h"

class wxWindow;

namespace SuperMessageDialog {
// Shows the dialog modally over the parent (null: none); SuperMessage's result and pressed id.
int32_t show(const SuperMessage::Description& description, int& pressed,
             wxWindow* parent = nullptr);
}  // namespace SuperMessageDialog
