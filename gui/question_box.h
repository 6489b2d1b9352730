#pragma once
// A yes-or-no question in a modal box titled with the application title, No being
// the default answer. Windows that ask hold one as a replaceable function, so that
// tests can answer in its place.
#include <QString>

#include <functional>

class QWidget;

namespace qb {

// Returns true for Yes.
using QuestionBox = std::function<bool(const QString &question)>;

// The box on screen, over `parent`.
QuestionBox questionBoxOver(QWidget *parent);

} // namespace qb
