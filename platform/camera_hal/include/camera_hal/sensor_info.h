// Stand-in for the camera HAL's sensor-information interface. The HAL calls
// these operations by vtable slot, so the declaration order below binds:
// destructor, deleting destructor, GetType, GetFeatureProvider, GetID,
// getDrvName, getDrvMacroName, impGetDefaultData, impGetFlickerPara.
// GetType comes before GetFeatureProvider.
#pragma once

#include "camera_nvram.h"

namespace NSFeature {

// Feature queries a sensor may answer; tuning libraries answer none.
class FeatureInfoProvider {};

class SensorInfoBase {
 public:
  enum EType {
    EType_RAW = 0,
    EType_YUV = 1,
  };

  virtual ~SensorInfoBase() {}
  virtual EType GetType() const = 0;
  virtual bool GetFeatureProvider(FeatureInfoProvider& provider) const {
    (void)provider;
    return false;
  }
  virtual unsigned GetID() const = 0;
  virtual const char* getDrvName() const = 0;
  virtual const char* getDrvMacroName() const = 0;
  virtual int impGetDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dst, unsigned size) const = 0;
  virtual int impGetFlickerPara(int mode, int binRatio, void* out) const = 0;
};

}  // namespace NSFeature
