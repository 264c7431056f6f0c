// Icon 128: a map pin with a driven track leading to it, drawn in code so
// it is sharp at every size the window manager asks for.
#pragma once

#include <QIcon>
#include <QPixmap>

QPixmap DrawAppIcon(int size);
QIcon MakeAppIcon();
