/*
 * Splits a table of per-object parameters over vector-typed device arrays and converts between
 * host rows and that layout. The constructor fixes the component counts, creates the arrays and
 * then builds descriptors that point at them. Upload, download and suffix lookup all walk the
 * arrays in creation order, recovering each width as element size divided by component size, so
 * the order of the buffer list defines where a parameter lives.
 */
#include "ComputeParameterSet.h"
#include "ArrayInterface.h"
#include "ComputeContext.h"
#include "raduvo/RaduVOException.h"

using namespace RaduVO;
using namespace std;

ComputeParameterSet::ComputeParameterSet(ComputeContext& context, int numParameters, int numObjects, const string& name,
        bool bufferPerParameter, bool useDoublePrecision) : context(context), numParameters(numParameters),
        numObjects(numObjects), elementSize(useDoublePrecision ? 8 : 4), name(name) {
    // Component counts of the buffers, parameter 0 first.
    vector<int> components;
    if (bufferPerParameter)
        components.assign(numParameters, 1);
    else {
        int remaining = numParameters;
        // Three left over also take a 4-component buffer, which drives the count to -1, so neither
        // branch below adds another: 7 parameters give 4, 3, -1 and two buffers.
        while (remaining > 2) {
            components.push_back(4);
            remaining -= 4;
        }
        if (remaining == 2)
            components.push_back(2);
        else if (remaining == 1)
            components.push_back(1);
    }
    try {
        for (size_t k = 0; k < components.size(); k++) {
            ArrayInterface* buffer = context.createArray();
            buffers.push_back(buffer);
            buffer->initialize(context, numObjects, components[k]*elementSize, "param"+to_string(k+1));
        }
    }
    catch (...) {
        // The destructor does not run for a failed constructor.
        for (ArrayInterface* buffer : buffers)
            delete buffer;
        throw;
    }
    // Descriptors keep plain pointers to the arrays, so they are built once every buffer exists
    // and must not be used after this set is destroyed.
    const string componentType = (useDoublePrecision ? "double" : "float");
    for (ArrayInterface* buffer : buffers)
        parameterInfos.push_back(ComputeParameterInfo(*buffer, buffer->getName(), componentType,
                buffer->getElementSize()/elementSize, true));
}

ComputeParameterSet::~ComputeParameterSet() {
    for (ArrayInterface* buffer : buffers)
        delete buffer;
}

string ComputeParameterSet::getParameterSuffix(int index, const string& extraSuffix) const {
    static const char* const componentNames[] = {".x", ".y", ".z", ".w"};
    if (index >= 0) {
        // The index is reduced by each buffer's width until it falls inside one: with widths 4 and
        // 2, index 5 becomes 1 in the second buffer, giving "2.y".
        for (size_t k = 0; k < buffers.size(); k++) {
            int components = buffers[k]->getElementSize()/elementSize;
            if (index < components) {
                string suffix = to_string(k+1)+extraSuffix;
                if (components > 1)
                    suffix += componentNames[index];
                return suffix;
            }
            index -= components;
        }
    }
    throw RaduVOException("Internal error: Illegal argument to ComputeParameterSet::getParameterSuffix() ("+name+")");
}

template <class T>
void ComputeParameterSet::setParameterValues(const vector<vector<T> >& values) {
    // Only the size of T is compared, before any data is touched.
    if (sizeof(T) != (size_t) elementSize)
        throw RaduVOException("Called setParameterValues() with vector of wrong type");
    // A short table would be read beyond its end.
    bool complete = (values.size() >= (size_t) numObjects);
    // Testing the flag first stops at the first short row and keeps a table with too few rows from
    // being indexed.
    for (int j = 0; complete && j < numObjects; j++)
        complete = (values[j].size() >= (size_t) numParameters);
    if (!complete)
        throw RaduVOException("Internal error: setParameterValues() called with too few values ("+name+")");
    int base = 0;
    for (ArrayInterface* buffer : buffers) {
        int components = buffer->getElementSize()/elementSize;
        if (components != 4 && components != 2 && components != 1)
            throw RaduVOException("Internal error: Unknown buffer type in ComputeParameterSet");
        // Zero filling gives padding components a defined value; with 7 parameters the second
        // buffer has base 4, so q = 3 is skipped and w stays 0.
        vector<T> data((size_t) numObjects*components, (T) 0);
        for (int j = 0; j < numObjects; j++)
            for (int q = 0; q < components && base+q < numParameters; q++)
                data[(size_t) j*components+q] = values[j][base+q];
        // The staging vector dies at the end of this iteration, so the upload has to block.
        buffer->upload(data.data(), true);
        base += components;
    }
}

template <class T>
void ComputeParameterSet::getParameterValues(vector<vector<T> >& values) {
    if (sizeof(T) != (size_t) elementSize)
        throw RaduVOException("Called getParameterValues() with vector of wrong type");
    values.resize(numObjects);
    for (auto& row : values)
        row.resize(numParameters);
    int base = 0;
    for (ArrayInterface* buffer : buffers) {
        int components = buffer->getElementSize()/elementSize;
        if (components != 4 && components != 2 && components != 1)
            throw RaduVOException("Internal error: Unknown buffer type in ComputeParameterSet");
        // Padding components are downloaded too but are not copied into the rows.
        vector<T> data((size_t) numObjects*components);
        buffer->download(data.data(), true);
        for (int j = 0; j < numObjects; j++)
            for (int q = 0; q < components && base+q < numParameters; q++)
                values[j][base+q] = data[(size_t) j*components+q];
        base += components;
    }
}

namespace RaduVO {
// The template bodies are in this source file, so other files can link only against the float and
// double versions instantiated here.
template void ComputeParameterSet::setParameterValues<float>(const vector<vector<float> >& values);
template void ComputeParameterSet::setParameterValues<double>(const vector<vector<double> >& values);
template void ComputeParameterSet::getParameterValues<float>(vector<vector<float> >& values);
template void ComputeParameterSet::getParameterValues<double>(vector<vector<double> >& values);
}
