// Object classes of camera rules and the editor's own check of a step's rules before a run.
import { BOX_TOLERANCES, LIMITS, RELATIONS, isPlainObject, normalizeBox } from './nodeData';
import { StepCatalogue } from './stepCatalogue';

// The detector's classes, by class id.
export const OBJECT_CLASSES = [
  'person', 'bicycle', 'car', 'motorcycle', 'airplane', 'bus', 'train', 'truck', 'boat', 'traffic light',
  'fire hydrant', 'stop sign', 'parking meter', 'bench', 'bird', 'cat', 'dog', 'horse', 'sheep', 'cow',
  'elephant', 'bear', 'zebra', 'giraffe', 'backpack', 'umbrella', 'handbag', 'tie', 'suitcase', 'frisbee',
  'skis', 'snowboard', 'sports ball', 'kite', 'baseball bat', 'baseball glove', 'skateboard', 'surfboard',
  'tennis racket', 'bottle', 'wine glass', 'cup', 'fork', 'knife', 'spoon', 'bowl', 'banana', 'apple',
  'sandwich', 'orange', 'broccoli', 'carrot', 'hot dog', 'pizza', 'donut', 'cake', 'chair', 'couch',
  'potted plant', 'bed', 'dining table', 'toilet', 'tv', 'laptop', 'mouse', 'remote', 'keyboard',
  'cell phone', 'microwave', 'oven', 'toaster', 'sink', 'refrigerator', 'book', 'clock', 'vase',
  'scissors', 'teddy bear', 'hair drier', 'toothbrush'
] as const;

export const RELATION_LABELS: Record<(typeof RELATIONS)[number], string> = {
  left_of: 'left of',
  right_of: 'right of',
  above: 'above',
  below: 'below'
};

export const BOX_TOLERANCE_LABELS: Record<(typeof BOX_TOLERANCES)[number], string> = {
  completely_inside: 'Completely inside (100%)',
  mostly_inside: 'Mostly inside (75%)',
  partly_inside: 'Partly inside (40%)',
  touching: 'Touching (1%)'
};

export const TOLERANCE_PX_PRESETS = [
  { value: 150, label: 'Next to (150 px)' },
  { value: 300, label: 'Close by (300 px)' },
  { value: 640, label: 'Any distance away (640 px)' }
] as const;

const isClassId = (v: unknown) =>
  typeof v === 'number' && Number.isInteger(v) && v >= LIMITS.classId.min && v <= LIMITS.classId.max;
const isTolerancePx = (v: unknown) =>
  typeof v === 'number' && Number.isInteger(v) && v >= LIMITS.tolerancePx.min && v <= LIMITS.tolerancePx.max;

// The first problem of one rule list, without the step's name; null when the rules are complete.
export function ruleListProblem(rules: unknown): string | null {
  if (!Array.isArray(rules) || rules.length === 0) return 'Add at least one object rule.';
  for (let i = 0; i < rules.length; i++) {
    const n = i + 1;
    const rule = rules[i];
    if (!isPlainObject(rule)) return `Rule ${n} is invalid.`;
    const type = rule.type;
    if (type !== undefined && type !== 'inside_box' && type !== 'relative_position') {
      return `Rule ${n} has an unsupported rule type.`;
    }
    const badNot = rule.not !== undefined && typeof rule.not !== 'boolean';
    if (type === 'inside_box') {
      if (!isClassId(rule.class_id)) return `Rule ${n} must select a class.`;
      if (badNot) return `Rule ${n} negation flag is invalid.`;
      if (!normalizeBox(rule.box)) return `Rule ${n} must draw an area.`;
      if (rule.tolerance !== undefined && !(BOX_TOLERANCES as readonly unknown[]).includes(rule.tolerance)) {
        return `Rule ${n} inside-area tolerance is invalid.`;
      }
    } else {
      if (
        !isClassId(rule.first_class_id) ||
        !isClassId(rule.second_class_id) ||
        !(RELATIONS as readonly unknown[]).includes(rule.relation)
      ) {
        return `Rule ${n} must select two classes and a position.`;
      }
      if (badNot) return `Rule ${n} negation flag is invalid.`;
      if (rule.first_class_id === rule.second_class_id) return `Rule ${n} must use two different classes.`;
      // Null reads as no tolerance, like an absent one.
      if (rule.tolerance_px !== undefined && rule.tolerance_px !== null && !isTolerancePx(rule.tolerance_px)) {
        return `Rule ${n} tolerance must be a whole number from 0 to 640 pixels.`;
      }
    }
  }
  return null;
}

// The check of a camera-object sensor step before a run, as the message shown for the step.
export function cameraStepProblem(type: string, data: Record<string, unknown>): string | null {
  const problem = ruleListProblem(data.rules);
  if (!problem) return null;
  const name = typeof data.node_name === 'string' ? data.node_name.trim() : '';
  return `${name || StepCatalogue.label(type)}: ${problem}`;
}
