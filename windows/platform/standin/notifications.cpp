// Toasts: a small XML document model, and an action center that keeps what was shown until it
// expires, is clicked or gives way to newer toasts.
// - A click on a toast that nobody in the process holds with a handler starts the package's
//   application as a process of its own, with the toast's launch tag as its argument (package.cpp),
//   as Windows does; a test that declares no application starts nothing.
#include <algorithm>
#include <cwctype>
#include <deque>
#include <mutex>

#include "platform/notifications.h"
#include "platform/package.h"
#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/recorder.h"
#include "platform/testing/notifications.h"
#include "platform/win32.h"

namespace plat {

namespace detail {
struct XmlNodeState {
  XmlNodeType type = XmlNodeType::ElementNode;
  std::wstring name;  // the tag of an element; "#text" and "#document" for the others
  std::wstring data;  // the text of a text node
  std::vector<std::pair<std::wstring, std::wstring>> attributes;
  std::vector<std::shared_ptr<XmlNodeState>> children;
  std::weak_ptr<XmlNodeState> parent;
  std::weak_ptr<XmlNodeState> document;  // the document that created the node
};
}  // namespace detail

namespace {

using detail::XmlNodeState;

// The message texts of the platform's XML parser and serializer.
constexpr HRESULT XML_E_INVALID_CHARACTER = static_cast<HRESULT>(0xC00CE508);
constexpr HRESULT kInvalidPointer = static_cast<HRESULT>(0x80004003);

bool IsXmlName(const std::wstring& name) {
  if (name.empty()) return false;
  auto first = name.front();
  if (!(std::iswalpha(first) || first == L'_' || first == L':')) return false;
  return std::all_of(name.begin() + 1, name.end(), [](wchar_t c) {
    return std::iswalnum(c) || c == L'_' || c == L':' || c == L'.' || c == L'-';
  });
}

// The characters XML 1.0 allows in a document.
bool IsXmlChar(wchar_t c) {
  auto u = static_cast<uint32_t>(c);
  return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
         (u >= 0x10000 && u <= 0x10FFFF);
}

bool HoldsOnlyXmlChars(const XmlNodeState& node) {
  auto valid = [](const std::wstring& text) { return std::all_of(text.begin(), text.end(), IsXmlChar); };
  if (!valid(node.data)) return false;
  for (auto& [name, value] : node.attributes)
    if (!valid(value)) return false;
  return std::all_of(node.children.begin(), node.children.end(),
                     [](const std::shared_ptr<XmlNodeState>& child) { return HoldsOnlyXmlChars(*child); });
}

void AppendEscaped(std::wstring& out, const std::wstring& text, bool attribute) {
  for (wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"':
        if (attribute) {
          out += L"&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

void WriteXml(const XmlNodeState& node, std::wstring& out) {
  switch (node.type) {
    case XmlNodeType::TextNode: AppendEscaped(out, node.data, false); return;
    case XmlNodeType::DocumentNode:
      for (auto& child : node.children) WriteXml(*child, out);
      return;
    case XmlNodeType::ElementNode:
      out += L"<" + node.name;
      for (auto& [name, value] : node.attributes) {
        out += L" " + name + L"=\"";
        AppendEscaped(out, value, true);
        out += L"\"";
      }
      if (node.children.empty()) {
        out += L"/>";
        return;
      }
      out += L">";
      for (auto& child : node.children) WriteXml(*child, out);
      out += L"</" + node.name + L">";
      return;
  }
}

void AppendText(const XmlNodeState& node, std::wstring& out) {
  if (node.type == XmlNodeType::TextNode) out += node.data;
  for (auto& child : node.children) AppendText(*child, out);
}

std::shared_ptr<XmlNodeState> ChildElement(const std::shared_ptr<XmlNodeState>& node, const std::wstring& name) {
  if (!node) return nullptr;
  for (auto& child : node->children)
    if (child->type == XmlNodeType::ElementNode && child->name == name) return child;
  return nullptr;
}

std::wstring AttributeOf(const XmlNodeState& node, const std::wstring& name) {
  for (auto& [key, value] : node.attributes)
    if (key == name) return value;
  return {};
}

DateTime SystemNow() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return DateTimeClock::from_file_time(now);
}

}  // namespace

// ---- XML ----

XmlNodeType XmlNode::NodeType() const { return state_->type; }
hstring XmlNode::NodeName() const { return state_->name; }

XmlNode XmlNode::AppendChild(const XmlNode& child) const {
  auto& node = child.state_;
  if (!node) throw hresult_error(kInvalidPointer, L"Invalid pointer");
  auto ownDocument = state_->type == XmlNodeType::DocumentNode ? state_ : state_->document.lock();
  if (node->document.lock() != ownDocument)
    throw hresult_error(E_INVALIDARG, L"The node to be inserted is from a different document context.");
  if (state_->type == XmlNodeType::TextNode || node->type == XmlNodeType::DocumentNode)
    throw hresult_error(E_FAIL, L"This operation cannot be performed with a node of this type.");
  for (auto at = state_; at; at = at->parent.lock())
    if (at == node) throw hresult_error(E_FAIL, L"Inserting this node here would create a cycle.");
  if (state_->type == XmlNodeType::DocumentNode) {
    if (node->type == XmlNodeType::TextNode)
      throw hresult_error(E_FAIL, L"This operation cannot be performed on DOCUMENT node with text content.");
    if (std::any_of(state_->children.begin(), state_->children.end(),
                    [](auto& c) { return c->type == XmlNodeType::ElementNode; }))
      throw hresult_error(E_FAIL, L"Only one top level element is allowed in an XML document.");
  }
  if (auto previous = node->parent.lock()) std::erase(previous->children, node);
  state_->children.push_back(node);
  node->parent = state_;
  return child;
}

std::vector<XmlNode> XmlNode::ChildNodes() const {
  std::vector<XmlNode> nodes;
  for (auto& child : state_->children) nodes.push_back(XmlNode(child));
  return nodes;
}

hstring XmlNode::InnerText() const {
  std::wstring text;
  AppendText(*state_, text);
  return text;
}

hstring XmlNode::GetXml() const {
  std::wstring xml;
  WriteXml(*state_, xml);
  return xml;
}

hstring XmlText::Data() const { return state_->data; }

hstring XmlElement::TagName() const { return state_->name; }

void XmlElement::SetAttribute(const hstring& name, const hstring& value) const {
  if (!IsXmlName(name)) throw hresult_error(E_INVALIDARG, L"The attribute name is not a valid XML name.");
  for (auto& [key, current] : state_->attributes) {
    if (key == name) {
      current = value;
      return;
    }
  }
  state_->attributes.emplace_back(name, value);
}

hstring XmlElement::GetAttribute(const hstring& name) const { return AttributeOf(*state_, name); }

XmlDocument::XmlDocument() {
  state_ = std::make_shared<XmlNodeState>();
  state_->type = XmlNodeType::DocumentNode;
  state_->name = L"#document";
}

XmlElement XmlDocument::CreateElement(const hstring& tagName) const {
  if (!IsXmlName(tagName)) throw hresult_error(E_INVALIDARG, L"The tag name is not a valid XML name.");
  auto node = std::make_shared<XmlNodeState>();
  node->name = tagName;
  node->document = state_;
  return detail::StandinAccess::Make<XmlElement>(node);
}

XmlText XmlDocument::CreateTextNode(const hstring& data) const {
  auto node = std::make_shared<XmlNodeState>();
  node->type = XmlNodeType::TextNode;
  node->name = L"#text";
  node->data = data;
  node->document = state_;
  return detail::StandinAccess::Make<XmlText>(node);
}

XmlElement XmlDocument::DocumentElement() const {
  for (auto& child : state_->children)
    if (child->type == XmlNodeType::ElementNode) return detail::StandinAccess::Make<XmlElement>(child);
  return XmlElement();
}

// ---- toasts and the action center ----

struct ToastNotification::State {
  XmlDocument content;
  std::mutex mutex;
  IReference<DateTime> expiration;  // guarded by mutex
  event<const ToastNotification&, const std::shared_ptr<IInspectable>&> activated;
};

struct ToastNotifier::State {};

namespace testing {
// Each with its number among the toasts shown; `present` is read from the action center.
struct ToastRecords {
  std::vector<std::pair<uint64_t, ShownToast>> shown;
};
template class Recorder<ToastRecords>;
}  // namespace testing

namespace {

// Windows keeps at most this many of an app's toasts in the action center: showing one more
// removes the oldest.
constexpr size_t kActionCenterToastsPerApp = 20;

struct ActionCenterEntry {
  uint64_t number = 0;  // among the toasts the process has shown, from 0
  testing::ShownToast shown;
  std::weak_ptr<ToastNotification::State> toast;  // the app's object, alive while the app holds it
};

struct ToastModel {
  std::mutex mutex;
  // The action center: neither clicked nor pushed out, oldest first; expired ones leave it when
  // the next toast comes. At most kActionCenterToastsPerApp.
  std::deque<ActionCenterEntry> entries;
  uint64_t shownCount = 0;
  std::exception_ptr failCreation, failShow;
  int creations = 0;
};

ToastModel& Model() {
  static auto* model = new ToastModel();
  return *model;
}

standin::RecordKeeper<testing::ToastRecords>& Kept() { return standin::RecordKeeper<testing::ToastRecords>::Get(); }

bool Present(const ActionCenterEntry& entry, DateTime now) {
  return !entry.shown.expirationTime || now < *entry.shown.expirationTime;
}

// The entry of toast `number` while it is in the action center; null otherwise. Under the
// model's mutex.
ActionCenterEntry* InActionCenter(ToastModel& m, uint64_t number, DateTime now) {
  for (auto& entry : m.entries)
    if (entry.number == number) return Present(entry, now) ? &entry : nullptr;
  return nullptr;
}

}  // namespace

ToastNotification::ToastNotification(const XmlDocument& content) {
  if (!content || !content.DocumentElement()) throw hresult_error(E_INVALIDARG);
  if (!HoldsOnlyXmlChars(*detail::StandinAccess::Internal(content)))
    throw hresult_error(XML_E_INVALID_CHARACTER, L"An invalid character was found in text content.");
  state_ = std::make_shared<State>();
  state_->content = content;
}

XmlDocument ToastNotification::Content() const { return state_->content; }

IReference<DateTime> ToastNotification::ExpirationTime() const {
  std::lock_guard lock(state_->mutex);
  return state_->expiration;
}

void ToastNotification::ExpirationTime(const IReference<DateTime>& value) const {
  std::lock_guard lock(state_->mutex);
  state_->expiration = value;
}

event_token ToastNotification::Activated(ActivatedHandler handler) const { return state_->activated.add(std::move(handler)); }

void ToastNotification::Activated(event_token token) const { state_->activated.remove(token); }

ToastNotifier ToastNotificationManager::CreateToastNotifier() {
  // Without an application id the notifier belongs to the package the process runs from; a
  // process without package identity has none to give.
  try {
    Package::Current();
  } catch (const hresult_error&) {
    throw hresult_error(static_cast<HRESULT>(0x80070490), L"Element not found.");
  }
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (m.failCreation) std::rethrow_exception(m.failCreation);
  ++m.creations;
  return detail::StandinAccess::Make<ToastNotifier>(std::make_shared<ToastNotifier::State>());
}

void ToastNotifier::Show(const ToastNotification& toast) const {
  auto& m = Model();
  {
    std::lock_guard lock(m.mutex);
    if (m.failShow) std::rethrow_exception(m.failShow);
  }
  auto state = detail::StandinAccess::Internal(toast);
  ActionCenterEntry entry;
  entry.toast = state;
  entry.shown.xml = state->content.GetXml();
  auto root = detail::StandinAccess::Internal(state->content.DocumentElement());
  entry.shown.launch = AttributeOf(*root, L"launch");
  if (auto binding = ChildElement(ChildElement(root, L"visual"), L"binding")) {
    for (auto& child : binding->children) {
      if (child->type != XmlNodeType::ElementNode || child->name != L"text") continue;
      std::wstring text;
      AppendText(*child, text);
      entry.shown.lines.push_back({text, AttributeOf(*child, L"placement")});
    }
  }
  if (auto expiration = toast.ExpirationTime()) entry.shown.expirationTime = expiration.Value();
  auto now = SystemNow();
  std::lock_guard lock(m.mutex);
  entry.number = m.shownCount++;
  std::erase_if(m.entries, [&](const ActionCenterEntry& e) { return !Present(e, now); });
  if (m.entries.size() >= kActionCenterToastsPerApp) m.entries.pop_front();
  Kept().Keep([&](testing::ToastRecords& kept) { kept.shown.emplace_back(entry.number, entry.shown); });
  m.entries.push_back(std::move(entry));
}

// ---- test controls ----

namespace testing {

std::vector<ShownToast> ShownToasts() {
  auto now = SystemNow();
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return Kept().Read([&](const ToastRecords& kept) {
    std::vector<ShownToast> shown;
    for (auto& [number, toast] : kept.shown) {
      shown.push_back(toast);
      shown.back().present = InActionCenter(m, number, now) != nullptr;
    }
    return shown;
  });
}

size_t ShownToastCount() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return static_cast<size_t>(m.shownCount);
}

ToastClick ClickToast(size_t number) {
  auto now = SystemNow();
  std::shared_ptr<ToastNotification::State> toast;
  std::wstring launch;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    auto* entry = InActionCenter(m, number, now);
    if (!entry) return ToastClick::Gone;
    toast = entry->toast.lock();
    launch = entry->shown.launch;
    std::erase_if(m.entries, [&](const ActionCenterEntry& e) { return e.number == number; });
  }
  if (!toast || toast->activated.empty()) {
    // Nobody in the app holds the toast: Windows starts the app with the toast's launch tag.
    standin::StartPackageApplication(launch);
    return ToastClick::AppLaunched;
  }
  {
    // The user's click on the app's toast lets the app come to the front.
    auto& d = standin::Desktop::Get();
    std::lock_guard lock(d.mutex);
    d.foregroundGrants.insert(GetCurrentProcessId());
  }
  ThreadPool::RunAsync([toast, launch] {
    auto args = detail::StandinAccess::Make<ToastActivatedEventArgs>(launch);
    toast->activated(detail::StandinAccess::Make<ToastNotification>(toast),
                     std::make_shared<ToastActivatedEventArgs>(std::move(args)));
  });
  return ToastClick::Activated;
}

void FailToastNotifierCreation(std::exception_ptr error) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.failCreation = std::move(error);
}

void FailToastShow(std::exception_ptr error) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.failShow = std::move(error);
}

int ToastNotifierCreations() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.creations;
}

}  // namespace testing

}  // namespace plat
