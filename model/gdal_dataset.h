// An owned GDAL dataset, closed on every path out of its scope.
#pragma once

#include <gdal_priv.h>

#include <memory>

namespace velmorin {

struct DatasetCloser {
  void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

}  // namespace velmorin
