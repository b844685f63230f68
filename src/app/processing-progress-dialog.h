#pragma once

#include <QProgressDialog>

// The launcher's only window: a fixed-width progress dialog titled with the product's name.
class ProcessingProgressDialog : public QProgressDialog
{
    Q_OBJECT
public:
    ProcessingProgressDialog();
    ~ProcessingProgressDialog() override;
};
