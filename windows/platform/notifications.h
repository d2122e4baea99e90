#pragma once
// Toast notifications: the XML document a toast is built from, the toast with its expiry and
// its activation, and the notifier that shows it.
// - A click on a toast raises Activated while the app holds the toast object with a handler;
//   otherwise Windows starts the app anew with the toast's launch argument as its argument.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "platform/event.h"
#include "platform/foundation.h"
#include "platform/text.h"

namespace plat {

// ---- XML document object model ----
//
// Nodes belong to the document that created them. Text is held as given and escaped only when
// the document is written out, so no text can add markup to a document.

namespace detail {
struct StandinAccess;
struct XmlNodeState;
}

enum class XmlNodeType { ElementNode = 1, TextNode = 3, DocumentNode = 9 };

class XmlNode {
 public:
  XmlNode() = default;
  explicit operator bool() const { return state_ != nullptr; }

  XmlNodeType NodeType() const;
  hstring NodeName() const;
  // Moves `child` to the end of this node's children and returns it. Fails for a node of another
  // document, for a child that would contain this node, below a text node, and for a second
  // element or any text directly below the document.
  XmlNode AppendChild(const XmlNode& child) const;
  std::vector<XmlNode> ChildNodes() const;
  // The text of this node and every node below it.
  hstring InnerText() const;
  // This node and what it holds as XML text.
  hstring GetXml() const;

 protected:
  explicit XmlNode(std::shared_ptr<detail::XmlNodeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::XmlNodeState> state_;

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<detail::XmlNodeState>& Internal() const { return state_; }
};

class XmlText : public XmlNode {
 public:
  using XmlNode::XmlNode;
  hstring Data() const;
};

class XmlElement : public XmlNode {
 public:
  using XmlNode::XmlNode;
  hstring TagName() const;
  // Adds the attribute, or replaces the value of one of that name; attributes keep the order in
  // which they were first set. A name that is not an XML name fails.
  void SetAttribute(const hstring& name, const hstring& value) const;
  // Empty when the element has no such attribute.
  hstring GetAttribute(const hstring& name) const;
};

class XmlDocument : public XmlNode {
 public:
  XmlDocument();
  // A tag name that is not an XML name fails.
  XmlElement CreateElement(const hstring& tagName) const;
  XmlText CreateTextNode(const hstring& data) const;
  // Empty until an element has been appended to the document.
  XmlElement DocumentElement() const;
};

// ---- toasts ----

// What a toast's Activated handlers receive: the launch argument of the part that was clicked.
class ToastActivatedEventArgs : public IInspectable {
 public:
  hstring Arguments() const { return arguments_; }

 private:
  friend struct detail::StandinAccess;
  explicit ToastActivatedEventArgs(hstring arguments) : arguments_(std::move(arguments)) {}
  hstring arguments_;
};

class ToastNotification {
 public:
  struct State;
  using ActivatedHandler =
      std::function<void(const ToastNotification& sender, const std::shared_ptr<IInspectable>& args)>;

  // Fails when the document has no element, or holds characters that XML does not allow.
  explicit ToastNotification(const XmlDocument& content);

  XmlDocument Content() const;
  IReference<DateTime> ExpirationTime() const;
  // After it the toast is taken out of the action center; a null reference keeps it there.
  void ExpirationTime(const IReference<DateTime>& value) const;
  // Raised on a system thread when the user clicks the toast while this object is alive.
  event_token Activated(ActivatedHandler handler) const;
  void Activated(event_token token) const;

 private:
  friend struct detail::StandinAccess;
  explicit ToastNotification(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& Internal() const { return state_; }
  std::shared_ptr<State> state_;
};

class ToastNotifier {
 public:
  struct State;
  ToastNotifier() = default;
  explicit operator bool() const { return state_ != nullptr; }

  void Show(const ToastNotification& toast) const;

 private:
  friend struct detail::StandinAccess;
  explicit ToastNotifier(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

namespace ToastNotificationManager {
// The notifier of the package the process runs from; without package identity it fails with
// 0x80070490 ("Element not found.").
ToastNotifier CreateToastNotifier();
}  // namespace ToastNotificationManager

}  // namespace plat
