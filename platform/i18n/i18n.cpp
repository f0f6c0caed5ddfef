/*
 * Looks texts up by language, then key, under one mutex; a language or key that is missing yields
 * the key, without a second try in the default language.
 */
#include "platform/i18n/i18n.h"

namespace i18n {

void Manager::Set(const std::string& language, const std::string& key, const std::string& text) {
  std::lock_guard lock(mu_);
  texts_[language][key] = text;
}

std::string Manager::Translate(const std::string& key, const std::string& language) const {
  std::lock_guard lock(mu_);
  auto lang = texts_.find(language.empty() ? options_.Language : language);
  if (lang == texts_.end()) return key;
  auto it = lang->second.find(key);
  return it == lang->second.end() ? key : it->second;
}

}  // namespace i18n
