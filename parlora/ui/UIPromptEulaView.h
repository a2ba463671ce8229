// The licence dialog over its model (UIPromptEulaDlg): the controls carry the model's ids.
#pragma once

class UIPromptEulaDlg;
class wxWindow;

namespace UIPromptEulaView {
// UIDesktop::S_ID_OK or S_ID_CANCEL; the model holds the choice.
int show(UIPromptEulaDlg& model, wxWindow* parent = nullptr);
}  // namespace UIPromptEulaView
