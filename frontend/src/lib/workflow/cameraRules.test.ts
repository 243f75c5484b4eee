import { describe, expect, it } from 'vitest';
import { OBJECT_CLASSES, cameraStepProblem, ruleListProblem } from './cameraRules';

const rel = (m: Record<string, unknown> = {}) => ({ type: 'relative_position', first_class_id: 0, second_class_id: 1, relation: 'left_of', ...m });
const box = (m: Record<string, unknown> = {}) => ({ type: 'inside_box', class_id: 3, box: { x: 0, y: 0, width: 0.5, height: 0.5 }, ...m });

describe('camera rule check before a run', () => {
  it('knows the 80 detector classes', () => {
    expect(OBJECT_CLASSES.length).toBe(80);
    expect([OBJECT_CLASSES[0], OBJECT_CLASSES[1], OBJECT_CLASSES[2], OBJECT_CLASSES[79]]).toEqual(['person', 'bicycle', 'car', 'toothbrush']);
  });

  it.each([
    [[rel(), box()], null],
    [[], 'Add at least one object rule.'],
    ['x', 'Add at least one object rule.'],
    [[rel(), 'x'], 'Rule 2 is invalid.'],
    [[null], 'Rule 1 is invalid.'],
    [[box({ class_id: 80 })], 'Rule 1 must select a class.'],
    [[box({ class_id: 80, not: 1 })], 'Rule 1 must select a class.'],
    [[box({ not: 'no' })], 'Rule 1 negation flag is invalid.'],
    [[box({ not: 'no', box: null })], 'Rule 1 negation flag is invalid.'],
    [[box({ box: { x: 1, y: 0, width: 1, height: 1 } })], 'Rule 1 must draw an area.'],
    [[box({ box: null, tolerance: 'near' })], 'Rule 1 must draw an area.'],
    [[box({ tolerance: 'near' })], 'Rule 1 inside-area tolerance is invalid.'],
    [[box({ tolerance: null })], 'Rule 1 inside-area tolerance is invalid.'],
    [[rel({ type: 'circle' })], 'Rule 1 has an unsupported rule type.'],
    [[rel({ relation: null })], 'Rule 1 must select two classes and a position.'],
    [[rel({ second_class_id: 80 })], 'Rule 1 must select two classes and a position.'],
    [[rel({ type: undefined, first_class_id: null })], 'Rule 1 must select two classes and a position.'],
    [[rel({ not: null })], 'Rule 1 negation flag is invalid.'],
    [[rel({ second_class_id: 0, not: 'x' })], 'Rule 1 negation flag is invalid.'],
    [[rel({ second_class_id: 0, tolerance_px: 999 })], 'Rule 1 must use two different classes.'],
    [[rel({ tolerance_px: 641 })], 'Rule 1 tolerance must be a whole number from 0 to 640 pixels.'],
    [[rel({ tolerance_px: 1.5 })], 'Rule 1 tolerance must be a whole number from 0 to 640 pixels.'],
    [[rel({ tolerance_px: 640 }), rel({ tolerance_px: null }), rel({ tolerance_px: 0 })], null],
    [[rel(), rel(), box({ class_id: null }), 'x'], 'Rule 3 must select a class.']
  ])('%j gives %j', (rules, expected) => {
    expect(ruleListProblem(rules)).toBe(expected);
  });

  it('names the step by its trimmed name, or by its kind', () => {
    expect(cameraStepProblem('camera_object_sensor', { node_name: '  Door cam ', rules: [] })).toBe('Door cam: Add at least one object rule.');
    expect(cameraStepProblem('camera_object_sensor', { node_name: '  ', rules: [] })).toBe('Camera Object Sensor: Add at least one object rule.');
    expect(cameraStepProblem('camera_object_sensor', { rules: [rel()] })).toBeNull();
  });
});
